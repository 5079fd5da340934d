#include "app/page_session.h"

#include <array>

#include "ui/page_resources.h"

namespace virel {

std::optional<vrui::pages::PageResponse> serve_program_page(std::string_view path) {
  if (auto found = vrui::pages::serve_page_resource(path)) return found;
  static constexpr std::array<std::string_view, 4> kWorkflowDocuments = {"/res/105", "/res/106", "/res/109",
                                                                         "/res/111"};
  for (const auto document : kWorkflowDocuments) {
    if (path == document) return vrui::pages::serve_page_resource("/pages/workflow_stand_in.html");
  }
  return std::nullopt;
}

PageSession::PageSession(std::ostream& out) {
  vrui::pages::PageHost::Options options;
  options.resources = serve_program_page;
  host_ = std::make_unique<vrui::pages::PageHost>(queue_, std::move(options));
  splash_ = std::make_unique<vrui::pages::Splash>(*host_);
  splash_->enable();
  termination_ = std::make_unique<TerminationSignals>(queue_);
  launcher_ = std::make_unique<vrui::pages::BrowserLauncher>(*host_, vrui::pages::BrowserSettings::from_config(), out);
  launcher_->open();
}

PageSession::~PageSession() {
  launcher_.reset();
  termination_.reset();
  splash_.reset();
  host_.reset();
}

} // namespace virel
