// Character look-up through the current layout: the first look-up on a layout
// builds its map (128 key translations), later ones are two map look-ups.
#include <benchmark/benchmark.h>

#include "base/log.h"
#include "macos/macos_impl.h"

namespace {

using keymo::macos::Keymo;

void BM_CharToKeycodeCached(benchmark::State& state) {
    Keymo k;
    keymo::macos::char_to_keycode(k, U'a');  // builds the map once
    for (auto _ : state) benchmark::DoNotOptimize(keymo::macos::char_to_keycode(k, U'q'));
}
BENCHMARK(BM_CharToKeycodeCached);

void BM_CreateKeyboardMap(benchmark::State& state) {
    const auto layout = sys::KeyLayout::us_ansi();
    for (auto _ : state)
        benchmark::DoNotOptimize(keymo::macos::create_keyboard_map("com.apple.keylayout.US", *layout));
}
BENCHMARK(BM_CreateKeyboardMap);

void BM_PostMarkedKeyEvent(benchmark::State& state) {
    Keymo k = Keymo::create();
    for (auto _ : state) {
        keymo::macos::post_event(0, false, sys::event_create_keyboard(k.event_source.get(), 0, false), 0);
        state.PauseTiming();
        sys::clear_posted_events();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PostMarkedKeyEvent);

}  // namespace

BENCHMARK_MAIN();
