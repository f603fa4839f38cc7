# The layers of the module's code and the includes allowed between them,
# read by cmake/check_layers.cmake (the layer_arrows test).
# docs/architecture.md explains the picture.
#
# A row "from -> to to ..." says what the files of `from` may include with
# `#include "dir/..."`. `from` is a folder of src/ or one file in it; a row
# for a file replaces its folder's row for that file. Each `to` is either a
# folder, which allows the headers directly in it (not its subfolders), or
# one header. `marvane` is the public header folder, include/marvane/.
# Anything not listed is refused, so a new arrow is a deliberate line here.

# Bottom first.
set(MARVANE_LAYERS platform base log snmp net device port module)

# The three small headers of port/ that the channels and the device models
# share with the port: the open record, the property store and the event
# face. They include nothing above base/ (rows below).
set(_vocabulary "port/open_params.h port/property.h port/communicate_event.h")

set(MARVANE_LAYER_ARROWS
  # The operating-system layer: the only code that includes system headers;
  # only it reaches its own posix/ and win32/ halves.
  "platform -> platform platform/posix platform/win32"
  "base -> platform base"
  # The binding answers MV_S_NO_LOG_LIBRARY by its public name.
  "log -> platform base log marvane"
  # The SNMP codec and channel; the channel derives from the UDP channel.
  "snmp -> platform base log snmp marvane net/ethernet_udp.h net/printer_address.h ${_vocabulary}"
  # The channels and the bundle, which owns the SNMP channel.
  "net -> platform base log snmp net marvane ${_vocabulary}"
  "device -> platform base log snmp net device marvane ${_vocabulary}"
  # The port, and the registry it claims its printer's address in.
  "port -> platform base log snmp net device port marvane module/instance_manager.h"
  "module -> platform base log snmp net device port module marvane"
  # Reached from below: nothing above base/.
  "port/open_params.h -> platform base marvane"
  "port/property.h -> platform base marvane"
  "port/communicate_event.h -> platform base marvane"
  # Reached from port/: no header of port/ (the port is declared forward).
  "module/instance_manager.h -> platform base marvane"
)

# Code beside the module that must stay independent of it. Only includes
# whose first folder is a layer above (or marvane) are checked here; the
# programs' own headers are theirs.
set(MARVANE_OUTSIDE_ARROWS
  # The public headers stand alone.
  "include -> marvane"
  # The logging library uses nothing of the module.
  "tessvane ->"
  # The hosts reach the module only through its public header.
  "tools/portctl -> marvane"
  "tools/cups-backend -> marvane"
  "tools/host-common -> marvane"
  "tools/wireshark -> marvane"
  # The simulator speaks its protocols with encoders of its own.
  "tools/printer-sim -> platform"
  # Finding printers asks with the module's own SNMP and control-protocol
  # codecs (linked as a static library), so it writes no third codec.
  "tools/discovery -> platform snmp/snmp_codec.h net/ethernet_vesk.h"
)
unset(_vocabulary)
