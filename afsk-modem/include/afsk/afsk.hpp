#pragma once
// The whole public interface of the packet modem library.

#include "afsk/ax25.hpp"
#include "afsk/burst.hpp"
#include "afsk/channel_access.hpp"
#include "afsk/dedup.hpp"
#include "afsk/filter.hpp"
#include "afsk/front_end.hpp"
#include "afsk/fx25.hpp"
#include "afsk/hdlc.hpp"
#include "afsk/kiss.hpp"
#include "afsk/profile.hpp"
#include "afsk/receiver.hpp"
#include "afsk/reed_solomon.hpp"
