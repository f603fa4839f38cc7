// Module-wide state shared with the rest of the module.
#pragma once

class CInstanceManager;
class CSystemEventManager;

// The registry while the module is initialised, else null. The power
// listener reads it without the module lock: the last Terminate stops the
// listener before it deletes the registry.
CInstanceManager* ModuleRegistry();

// Makes the power listener that the first Initialize starts; null when it
// cannot be made. Tests replace it (null restores the default) to reach the
// paths where the listener cannot be made or started. Like everything in the
// core it stays inside the module: the shared library exports only the six
// functions.
using ListenerFactory = CSystemEventManager* (*)();
void ModuleSetListenerFactory(ListenerFactory factory);

// Makes the registry that the first Initialize creates; null when it cannot
// be made. Tests replace it (null restores the default) to give the module
// ports of their own.
using RegistryFactory = CInstanceManager* (*)();
void ModuleSetRegistryFactory(RegistryFactory factory);
