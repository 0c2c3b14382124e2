#pragma once
// The connection mode: none while the login window is shown, LAN or online while a chat
// window is.

namespace elmavor::app {

enum class Mode { none, lan, online };

}  // namespace elmavor::app
