/*
 * Passes closures posted to the executor on to the ui layer.
 */
#include "app/ui_executor.h"
#include "ui/window.h"

namespace app {

void UIExecutor::Post(std::function<void()> fn) {
  ui::Post(std::move(fn));
}

}  // namespace app
