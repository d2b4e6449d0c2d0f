/*
 * Registers the `api_fetch` command. It reads the `request` record and the `api` managed
 * ApiClient, and hands both to the client. The client's answer is turned into JSON and settled on
 * a runtime worker, so the encoding work stays off the client's single loop thread.
 */
#include "api/commands.hpp"

#include "router.hpp"

#include "api/api_client.hpp"

namespace corvane {

namespace {

// The answer is encoded on a runtime worker, not on the client's thread that
// every other request shares.
void fetch(ApiClient& client, ApiRequest request, Runtime& runtime, std::shared_ptr<Reply> reply) {
    // `runtime` is captured by reference, so the runtime must outlive every answer the client can
    // still deliver.
    client.fetch(std::move(request), [&runtime, reply](Result<ApiResponse> r) {
        auto shared = std::make_shared<Result<ApiResponse>>(std::move(r));
        runtime.spawn([shared, reply] {
            if (!*shared) return reply->reject(shared->error());
            // Building the JSON can throw; the error text then rejects the reply instead of
            // escaping the worker.
            try {
                reply->resolve(api_response_json(shared->value()));
            } catch (const std::exception& e) {
                reply->reject(e.what());
            }
        });
    });
}

constexpr auto request = arg::record<"request", read_api_request>;
constexpr auto api_client = arg::state<ApiClient, "api">;

}  // namespace

void register_api_commands(Router& router) {
    router.add(task_command("api_fetch", with(request, api_client),
                            [](auto inv, std::shared_ptr<Reply> reply) {
                                auto client = inv.args[api_client];
                                Runtime& runtime = inv.app->runtime;
                                // Only a synchronous throw lands here. A refusal before sending
                                // arrives through the callback on this thread and still goes
                                // through a worker.
                                try {
                                    fetch(*client, inv.args[request], runtime, reply);
                                } catch (const std::exception& e) {
                                    reply->reject(e.what());
                                }
                            }));
}

}  // namespace corvane
