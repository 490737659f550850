/*
 * Drives the terminal through ncurses: Open switches it to the live mode, Show redraws it and
 * QuitTyped polls the keyboard without blocking.
 */
#include "top_screen.h"

// Functions, not macros: ncurses' macros (erase, refresh, timeout...) would clash with names of
// the standard library.
#define NCURSES_NOMACROS
#include <curses.h>
#include <unistd.h>

#include <cstdio>

namespace kiv::sub {

std::unique_ptr<TopScreen> TopScreen::Open() {
  if (isatty(STDOUT_FILENO) != 1 || isatty(STDIN_FILENO) != 1) return nullptr;
  // newterm reports an unknown terminal by returning null, where initscr would end the process.
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (screen == nullptr) return nullptr;
  set_term(screen);
  cbreak();
  noecho();
  nodelay(stdscr, TRUE);
  keypad(stdscr, TRUE);
  curs_set(0);
  return std::unique_ptr<TopScreen>(new TopScreen(screen));
}

TopScreen::~TopScreen() {
  // The terminal must be restored before the screen that describes it is freed.
  endwin();
  delscreen(screen_);
}

void TopScreen::Show(const std::vector<TopLine>& lines) {
  erase();
  for (int row = 0; row < LINES && row < static_cast<int>(lines.size()); ++row) {
    const TopLine& line = lines[static_cast<std::size_t>(row)];
    if (line.heading) attron(A_BOLD);
    mvaddnstr(row, 0, line.text.c_str(), COLS);
    if (line.heading) attroff(A_BOLD);
  }
  refresh();
}

bool TopScreen::QuitTyped() {
  bool quit = false;
  // Reads until no key is waiting, so typed keys do not pile up between calls.
  for (int key; (key = getch()) != ERR;) {
    if (key == 'q' || key == 'Q') quit = true;
  }
  return quit;
}

}  // namespace kiv::sub
