#pragma once

#include "router_fwd.hpp"

namespace corvane {

// sstv_start, sstv_stop, sstv_set_locked_mode, sstv_stats, sstv_delete_files,
// sstv_sweep and sstv_set_speaker.
void register_sstv_commands(Router& router);

}  // namespace corvane
