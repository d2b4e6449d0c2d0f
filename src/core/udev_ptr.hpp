#pragma once
// Owning pointers for libudev's objects (pkg-config: libudev); only the areas
// that link libudev include this.

#include <libudev.h>

#include "core/owned.hpp"

namespace corvane {

template <class T>
struct UdevRelease;
template <>
struct UdevRelease<udev> {
    static constexpr auto release = udev_unref;
};
template <>
struct UdevRelease<udev_enumerate> {
    static constexpr auto release = udev_enumerate_unref;
};
template <>
struct UdevRelease<udev_device> {
    static constexpr auto release = udev_device_unref;
};

template <class T>
using UdevPtr = Owned<T, UdevRelease<T>::release>;

}  // namespace corvane
