#pragma once
// The SSTV listener: joins a shared listening input as consumer "sstv" and
// runs the receive loop on an "sstv-listen" thread until its channel ends.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

#include <corvane/result.hpp>
#include "sound/listen_inputs.hpp"
#include "sstv/events.hpp"
#include "sstv/sstv_manager.hpp"

namespace corvane {

struct SstvStartOptions {
    std::string modes_json;
    std::string locked_mode;
    bool record = false;
    std::string input_id;
    std::string input_name;
    bool via_channel = false;
};

Result<SstvStartOptions> read_sstv_start_options(const nlohmann::json& value);

// sstv_start's blocking part.
Result<void> start_sstv_listening(const std::shared_ptr<SstvManager>& manager,
                                  const SstvStartOptions& options, const EventFn& sink);

void set_sstv_locked_mode(SstvManager& manager, const std::string& name);

nlohmann::ordered_json sstv_stats(SstvManager& manager);

}  // namespace corvane
