#pragma once
// A running SSTV or CW send, kept in its manager's send-job slot. The sending
// side defines it; the managers only hold it.

namespace corvane {

struct SendJob;

}  // namespace corvane
