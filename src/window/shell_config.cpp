/*
 * Builds the compiled-in shell configuration on a separate thread with a kConfigStackSize stack,
 * waits for it, and turns any exception thrown while building into a failure result. The thread
 * and its caller share only a Job on the caller's stack, which the join keeps alive until the
 * thread has ended.
 */
#include "window/shell_config.hpp"

#include <pthread.h>

#include <optional>

#include "build_info.hpp"
#include "core/thread_util.hpp"
#include "window/resource_assets.hpp"

namespace corvane {

namespace {

// Exactly one of the two is filled: config when make_config returns, failure when it throws.
struct Job {
    std::optional<ShellConfig> config;
    std::string failure;
};

ShellConfig make_config() {
    auto updater = read_updater_config();
    if (!updater) throw std::runtime_error(updater.error());
    return {kProductName, kVersion, kIdentifier, std::move(updater).value(), builtin_web_assets()};
}

void* build(void* data) {
    auto* job = static_cast<Job*>(data);
    set_current_thread_name("corvane-config");
    try {
        job->config = make_config();
    } catch (const std::exception& e) {
        job->failure =
            std::string("the generated configuration panicked during creation: ") + e.what();
    } catch (...) {
        job->failure = "the generated configuration panicked during creation";
    }
    return nullptr;
}

}  // namespace

Result<ShellConfig> build_shell_config() {
    Job job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kConfigStackSize);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.config) return fail(job.failure);
    return std::move(*job.config);
}

}  // namespace corvane
