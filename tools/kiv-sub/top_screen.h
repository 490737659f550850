#pragma once
// TopScreen: the terminal of kiv-sub --top, through ncurses. While the object lives the
// terminal is in ncurses' mode (no echo, no line buffering, cursor hidden, reads that do not
// wait); the destructor gives it back as it was.

#include <memory>
#include <vector>

#include "top_view.h"

typedef struct screen SCREEN;

namespace kiv::sub {

class TopScreen {
 public:
  // The screen on standard output and input, or null when they are no terminal or the
  // terminal type is unknown (the caller then writes plain summaries).
  static std::unique_ptr<TopScreen> Open();
  ~TopScreen();
  TopScreen(const TopScreen&) = delete;
  TopScreen& operator=(const TopScreen&) = delete;

  // Replaces what the screen shows; lines beyond its size are cut.
  void Show(const std::vector<TopLine>& lines);
  // Whether q (or Q) was typed since the last call; other keys are discarded.
  bool QuitTyped();

 private:
  explicit TopScreen(SCREEN* screen) : screen_(screen) {}
  SCREEN* screen_;
};

}  // namespace kiv::sub
