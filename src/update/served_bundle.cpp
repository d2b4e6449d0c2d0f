/*
 * Holds three values shared across threads, each behind its own mutex: the DesktopInfo provider,
 * the served downloaded bundle and the built-in bundle's info. The provider and served bundle are
 * swapped whole under an exclusive lock and read as a shared_ptr copy under a shared lock, so a
 * replaced object lives on until its last reader drops it. The built-in info can be set only once.
 */
#include "update/served_bundle.hpp"

#include <utility>

namespace corvane {

void ServedBundle::store_provider(std::shared_ptr<const DesktopInfoProvider> provider) {
    std::shared_ptr<const DesktopInfoProvider> old;
    std::unique_lock lock(provider_mu_);
    old = std::exchange(provider_, std::move(provider));
    lock.unlock();  // the old provider is released outside the lock
}

std::shared_ptr<const DesktopInfoProvider> ServedBundle::provider() const {
    std::shared_lock lock(provider_mu_);
    return provider_;
}

void ServedBundle::set_served_bundle(std::shared_ptr<const LoadedBundle> bundle) {
    std::unique_lock lock(served_mu_);
    auto old = std::exchange(served_, std::move(bundle));
    // The explicit unlock matters here: `old` is declared after the lock, so without it `old`
    // would be destroyed first, with the lock still held.
    lock.unlock();
}

std::shared_ptr<const LoadedBundle> ServedBundle::served_bundle() const {
    std::shared_lock lock(served_mu_);
    return served_;
}

void ServedBundle::set_builtin_info(BuiltinBundleInfo info) {
    std::lock_guard lock(builtin_mu_);
    // The first value wins; later calls are ignored without any error.
    if (!builtin_) builtin_ = std::move(info);
}

BuiltinBundleInfo ServedBundle::builtin_info() const {
    std::lock_guard lock(builtin_mu_);
    return builtin_.value_or(BuiltinBundleInfo{});
}

}  // namespace corvane
