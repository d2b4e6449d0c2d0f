#pragma once
// A recording being played, kept in the SstvManager's playback slot and
// shared with its playback thread. The playback side defines it.

namespace corvane {

struct Playback;

}  // namespace corvane
