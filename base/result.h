// The result vocabulary shared by every layer, instead of integer dialects.
#pragma once

// Whether a handler took a request or a page: Done (it answered or rewrote
// it; nothing after it in its table runs) or Declined (not its own; the next
// entry is asked).
enum class [[nodiscard]] Handled{Done, Declined};

// The outcome of a step that can fail.
enum class [[nodiscard]] Status{Ok, Failed};
