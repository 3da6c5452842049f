// Whether the display that the environment names can be opened, asked before any window library
// starts: a window library that cannot open its display ends the process instead of reporting it.
// Any thread, as long as nothing changes the environment meanwhile.
#pragma once

namespace sarnol::platform {

// True when a connection to the display opens: the Wayland socket WAYLAND_DISPLAY (a name in
// XDG_RUNTIME_DIR, or a path), or the X display DISPLAY ("[host]:n[.screen]": the local socket
// X<n> of /tmp/.X11-unix, its abstract twin, or TCP port 6000 + n on the host, each connection
// attempt bounded by two seconds). False when neither is set or none opens. Nothing is sent;
// the connection is closed at once.
bool DisplayCanBeOpened();

}  // namespace sarnol::platform
