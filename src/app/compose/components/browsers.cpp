/*
 * Builds the browser catalogue by rendering an embedded template with the configuration tree and
 * parsing the result as JSON, then serves it as JSON text or as an image list. The parsed
 * catalogue and the loaded flag are set together at the end, so a failed attempt leaves both
 * unchanged.
 */
#include "app/compose/components/browsers.h"

#include "app/build/embedded_files.h"
#include "app/compose/template/template.h"
#include "app/log/logger.h"

namespace kiv::compose {

bool Browsers::loadBrowsers() {
  if (loaded_) {
    return true;
  }
  auto &log = kiv::log::Get();
  log.Debug("loading browsers json file");
  auto body = kiv::build::FindEmbedded("templates/browsers.json");
  if (!body) {
    log.Error("cannot load browsers.json file");
    return false;
  }
  // The catalogue sees the configuration only: its images always come from the station's
  // registry, whatever a component's own registry value says.
  auto tree = config_ ? config_->Tree() : nullptr;
  // The fallbacks are static because the template data may refer to them during rendering; the
  // tree pointer above likewise stays in scope until the rendering is done.
  static const Mapping noValues;
  static const Value noConfig{Mapping()};
  RenderResult rendered =
      ParseTemplate("browsers", *body, TemplateData{noValues, "cfg", tree ? *tree : noConfig});
  if (!rendered.ok) {
    log.Error("failed parsing browsers template: %s", rendered.error);
    return false;
  }
  BrowserCatalogue catalogue;
  std::string error;
  if (!ParseBrowserCatalogue(rendered.text, catalogue, error)) {
    log.Debug("browsers.json content is not usable: %s", error);
    log.Error("cannot parse browsers.json file");
    return false;
  }
  catalogue_ = std::move(catalogue);
  loaded_ = true;
  return true;
}

std::string Browsers::AsJson() {
  if (!loaded_ && !loadBrowsers()) {
    return "";
  }
  std::string out;
  std::string error;
  if (!WriteBrowserCatalogue(catalogue_, out, error)) {
    kiv::log::Get().Error("cannot dump browsers.json file");
    return "";
  }
  return out;
}

// Works on the catalogue as it stands and does not load it: until loadBrowsers or AsJson has built
// it, the list is empty. Versions come in text order, and an image shared by two versions appears
// twice.
std::vector<std::string> Browsers::GetAllImages() {
  std::vector<std::string> images;
  for (const BrowserFamily *family : {&catalogue_.Firefox, &catalogue_.Chrome}) {
    for (const auto &[version, browser] : family->Versions) {
      if (browser.Image.is_string()) {
        images.push_back(browser.Image.get<std::string>());
      } else {
        kiv::log::Get().Warn("ignoring browser image of version %s: not a text", version);
      }
    }
  }
  return images;
}

} // namespace kiv::compose
