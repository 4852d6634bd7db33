// What the commands and tasks reach beyond the application state: the page and windows, the
// runtime, the relay clients, the view preferences.
#pragma once

#include "ladderline/runtime.hpp"
#include "shell/shell.hpp"

namespace ladderline::gui {

class PageMemory;
struct Transports;
class ViewPreferencesStore;

struct AppHandle {
  Shell* shell = nullptr;
  runtime::Executor executor;
  const Transports* transports = nullptr;
  PageMemory* page = nullptr;  // the remembered picture for a (re)loading page; may be absent
  ViewPreferencesStore* view = nullptr;  // zoom, window and palette; may be absent
  // Where the relay client and the depth task run; `executor` when absent. The program gives
  // them a thread of their own (app.cpp).
  runtime::Executor pipeline = {};

  runtime::Executor pipeline_executor() const { return pipeline ? pipeline : executor; }
};

}  // namespace ladderline::gui
