/*
 * Builds the user interface in dependency order, from the page host to the browser launcher, and
 * takes it down in the exact reverse.
 */
#include "app/page_session.h"

#include "ui/page_resources.h"

namespace virel {

PageSession::PageSession(std::ostream& out) {
  vrui::pages::PageHost::Options options;
  options.resources = vrui::pages::serve_page_resource;
  host_ = std::make_unique<vrui::pages::PageHost>(queue_, std::move(options));
  splash_ = std::make_unique<vrui::pages::Splash>(*host_);
  splash_->enable();
  termination_ = std::make_unique<TerminationSignals>(queue_);
  launcher_ = std::make_unique<vrui::pages::BrowserLauncher>(*host_, vrui::pages::BrowserSettings::from_config(), out);
  launcher_->open();
}

// The explicit resets are needed because the members' declaration order differs from the order of
// construction.
PageSession::~PageSession() {
  launcher_.reset();
  termination_.reset();
  splash_.reset();
  host_.reset();
}

} // namespace virel
