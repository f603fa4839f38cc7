// Module-wide state shared with the rest of the module.
#pragma once

class CInstanceManager;

// The registry while the module is initialised, else null. The power
// listener reads it without the module lock: the last Terminate stops the
// listener before it deletes the registry.
CInstanceManager* ModuleRegistry();
