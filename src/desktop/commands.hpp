#pragma once

#include <memory>

#include "desktop/platform.hpp"
#include "router_fwd.hpp"

namespace corvane {

// notify, notification_permission, autostart_enabled, autostart_set.
void register_desktop_commands(Router& router);
void register_desktop_commands(Router& router, std::shared_ptr<DesktopPlatform> platform);

// The shell's own facilities the page may use beside the routed commands:
// "dialog_open" {title, filters} answers the chosen file's path or null;
// "opener_open" {url} opens an https, http or mailto link in the system's handler.
void register_desktop_facility_commands(Router& router);
void register_desktop_facility_commands(Router& router, std::shared_ptr<DesktopPlatform> platform);

}  // namespace corvane
