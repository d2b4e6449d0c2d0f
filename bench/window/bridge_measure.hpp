#pragma once
// The page side of the bridge bench, shared by the host and the bare probe so
// that both are timed by the same script. The page defines `small(i)`,
// `toHost(text)`, `toPage()` (each answers a promise) and `report(result)`,
// then runs `measure(mib)` with the 1 MiB base64 text. Each figure is the best
// of a few rounds: the machine is shared, and the best round is the one least
// disturbed by others.

namespace corvane::bench {

inline constexpr const char* kMeasureScript = R"JS(
async function timed(fn) { const t = performance.now(); await fn(); return (performance.now() - t) / 1000; }
async function measure(mib) {
  const seq = 3000, par = 30000, big = 20, rounds = 3;
  const r = { sequential: 0, inFlight: 0, toHost: 0, toPage: 0 };
  await small(0);
  const got = await toPage();
  if (got !== mib) throw new Error('the 1 MiB answer came back changed');
  for (let round = 0; round < rounds; ++round) {
    r.sequential = Math.max(r.sequential, seq / await timed(async () => {
      for (let i = 0; i < seq; ++i) await small(i);
    }));
    r.inFlight = Math.max(r.inFlight, par / await timed(
      () => Promise.all(Array.from({ length: par }, (_, i) => small(i)))));
    r.toHost = Math.max(r.toHost, big / await timed(async () => {
      for (let i = 0; i < big; ++i) await toHost(mib);
    }));
    r.toPage = Math.max(r.toPage, big / await timed(async () => {
      for (let i = 0; i < big; ++i) await toPage();
    }));
  }
  return r;
}
)JS";

}  // namespace corvane::bench
