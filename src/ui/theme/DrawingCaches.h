#pragma once

namespace torvalune::ui::detail {

// Empties the glow and panel caches and zeroes their pixel totals. Message thread.
void clearDrawingCaches();

} // namespace torvalune::ui::detail
