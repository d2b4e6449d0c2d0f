#pragma once
// The page side of the bridge bench, shared by the host and the bare probe so
// that both are timed by the same script. The page defines `small(i)`,
// `toHost(text)`, `toPage()` (each answers a promise), `next()` (answers the
// next order from the bench: a figure's name, "extra" or "quit"),
// `report(result)`, `done()` and, where it has figures of its own, `extra()`;
// then it runs `drive()`. Each order times one figure once, briefly (a
// quarter of a second or so); the bench alternates the host's turns with the
// probe's and takes medians, so that a change in the machine's load meets
// both alike.

namespace corvane::bench {

inline constexpr const char* kMeasureScript = R"JS(
async function timed(fn) { const t = performance.now(); await fn(); return (performance.now() - t) / 1000; }
const figures = {
  sequential: async (mib) => 500 / await timed(async () => {
    for (let i = 0; i < 500; ++i) await small(i);
  }),
  inFlight: async (mib) => 5000 / await timed(
    () => Promise.all(Array.from({ length: 5000 }, (_, i) => small(i)))),
  toHost: async (mib) => 4 / await timed(async () => {
    for (let i = 0; i < 4; ++i) await toHost(mib);
  }),
  toPage: async (mib) => 4 / await timed(async () => {
    for (let i = 0; i < 4; ++i) await toPage();
  }),
};
async function drive() {
  try {
    const mib = await toPage();
    if (await toPage() !== mib) throw new Error('the 1 MiB answer came back changed');
    if (await small(7) === undefined) throw new Error('the small answer came back empty');
    for (;;) {
      const order = await next();
      if (order in figures) await report({ [order]: await figures[order](mib) });
      else if (order === 'extra' && typeof extra === 'function') await report(await extra());
      else if (order === 'extra') await report({});
      else break;
    }
  } catch (e) {
    await report({ error: String(e) });
  }
  await done();
}
)JS";

}  // namespace corvane::bench
