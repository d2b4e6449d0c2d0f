#include "api/commands.hpp"

#include <asio/post.hpp>

#include "api/api_client.hpp"

namespace corvane {

void register_api_commands(Router& router) {
    router.add(task_command(
        "api_fetch", {arg::record<ApiRequest>("request", "ApiRequest", read_api_request)},
        {arg::state<ApiClient>("api")}, [](Invocation inv, std::shared_ptr<Reply> reply) {
            auto client = inv.args.state<ApiClient>("api");
            Runtime& runtime = inv.app->runtime;
            client->fetch(inv.args.record<ApiRequest>("request"),
                          [&runtime, reply](Result<ApiResponse> r) {
                              // The answer is encoded on a runtime worker, not on the
                              // client's thread that every other request shares.
                              auto shared = std::make_shared<Result<ApiResponse>>(std::move(r));
                              asio::post(runtime.io(), [shared, reply] {
                                  if (*shared)
                                      reply->resolve(api_response_json(shared->value()));
                                  else
                                      reply->reject(shared->error());
                              });
                          });
        }));
}

}  // namespace corvane
