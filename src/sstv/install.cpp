/*
 * Registers the SSTV area with the host. It adds the commands, and a start step that builds the
 * SstvManager on the listening inputs, which must already be in the shared state. It also adds a
 * page-load closer and a shutdown step that stop the manager's work, and the sstv scheme handler
 * that answers file requests. Each of the later hooks looks the manager up again and does nothing
 * without one.
 */
#include "sstv/install.hpp"

#include "core/files.hpp"
#include "sstv/commands.hpp"
#include "sstv/folders.hpp"
#include "sstv/scheme.hpp"
#include "sstv/sstv_manager.hpp"

namespace corvane {

namespace {

SchemeResponse to_scheme_response(SstvFileAnswer answer) {
    SchemeResponse r;
    r.status = answer.status;
    r.content_type = answer.content_type;
    r.headers = std::move(answer.headers);
    // Only a 200 answer carries a file, as a FileSlice covering bytes 0 to length. Other statuses
    // go out with their headers only.
    if (answer.status == 200) {
        const uint64_t length = answer.length;
        r.file = std::make_shared<FileSlice>(answer.release(), 0, length);
    }
    return r;
}

}  // namespace

void install_sstv_area(Host& host) {
    host.add_commands([](Router& router) { register_sstv_commands(router); });
    host.add_start_step(StartStage::Register, [](StartContext& c) -> Result<void> {
        // The sound area's, made before.
        auto inputs = c.state.get<ListenInputs>();
        if (!inputs) return fail("SSTV starts without the shared listening inputs");
        // A picture half written when the program was killed is never finished.
        for (const auto& area : kSstvAreas)
            remove_part_files(sstv_area_folder(c.folders.app, area.area));
        c.state.manage(std::make_shared<SstvManager>(c.folders.app, inputs));
        return ok();
    });
    PageLoadCloser closer;
    closer.stage = PageLoadStage::StopWork;
    closer.close = [](const ManagedState& s) {
        if (auto manager = s.get<SstvManager>()) stop_sstv_for_page_load(*manager);
        return std::vector<std::string>{};
    };
    host.add_page_load_closer(std::move(closer));
    host.add_shutdown_step([](ManagedState& s) {
        if (auto manager = s.get<SstvManager>()) shut_down_sstv(*manager);
    });
    host.add_scheme("sstv", [](const ManagedState& state) -> SchemeHandler {
        // The handler keeps a reference to the state, so that state must outlive every request.
        // When no manager is stored, sstv_scheme_answer is passed a null pointer.
        return [&state](const SchemeRequest& request) {
            auto manager = state.get<SstvManager>();
            return to_scheme_response(sstv_scheme_answer(manager.get(), request.path));
        };
    });
}

}  // namespace corvane
