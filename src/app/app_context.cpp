/*
 * Builds the application context from constants: product configuration, a single main window,
 * build settings, deep-link and updater plug-in settings, the parsed package version, grants,
 * permission namespaces, embedded pages and a drawn window icon. Two built-in values are checked
 * at run time, the development address and the version, and either failing calls fatal. The
 * updater endpoint's host is spliced in from the TOVALI_UPDATE_HOST build macro, whose absence
 * stops compilation.
 */
#include "src/app/app_context.h"

#include "src/app/grants.h"

#ifndef TOVALI_UPDATE_HOST
#error "TOVALI_UPDATE_HOST comes from src/app/CMakeLists.txt"
#endif

namespace tovali {
namespace {

// Base64 of the minisign public-key file that verifies update packages.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTA3RDVERkVBOTZCM0JCOApSV1M0TzJ1cC9sMTlrRytFQzByeEdadWlj"
    "MWN3TU9kejBKWjN1eG51Rm1MeXFEVHFsY0pPZGYxUgo=";

// Must contain "://"; build_app_context calls fatal otherwise.
constexpr const char* kDevelopmentPageSource = "http://localhost:3000";

// 32 x 32 RGBA: the product's accent colour on a transparent field.
std::vector<uint8_t> default_icon() {
  // Zero-filled, so every pixel outside the disc is transparent.
  std::vector<uint8_t> px(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // Doubled coordinates measure from the centre (15.5, 15.5) with integers; a pixel is filled
      // when dx*dx + dy*dy is at most 900, a radius of 15 pixels. Row 15, column 0 gives 961 + 1 =
      // 962 and stays clear; column 1 gives 841 + 1 = 842 and is filled.
      int dx = 2 * x - 31, dy = 2 * y - 31;
      if (dx * dx + dy * dy > 30 * 30) continue;
      // Row-major, four bytes per pixel in R, G, B, A order.
      uint8_t* p = &px[static_cast<size_t>((y * 32 + x) * 4)];
      p[0] = 0x3B;
      p[1] = 0x5B;
      p[2] = 0xDB;
      p[3] = 0xFF;
    }
  return px;
}

}  // namespace

shell::AppContext build_app_context() {
  shell::AppContext ctx;
  auto& c = ctx.config;
  c.product_name = "Tovali";
  c.version = "0.7.0";
  c.identifier = "com.corvantide.tovali";

  shell::WindowConfig w;
  // The grants in grants.cpp name this same "main" text in their window lists.
  w.label = kMainWindowLabel;
  w.url = "index.html";
  w.title = "Tovali";
  w.width = 1000;
  w.height = 480;
  w.min_width = 800;
  w.min_height = 270;
  w.visible = false;
  w.decorations = false;
  w.transparent = true;
  w.shadow = false;
  w.accept_first_mouse = true;
  c.windows.push_back(w);

  auto& b = c.build;
  // Only the presence of a scheme separator is checked, nothing else in the address.
  auto scheme_end = std::string_view(kDevelopmentPageSource).find("://");
  if (scheme_end == std::string_view::npos) fatal("invalid development server address", kDevelopmentPageSource);
  b.development_page_source = kDevelopmentPageSource;
  b.production_page_directory = "../out";
  b.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  b.dmg = {660, 400, 180, 170, 480, 170};
  b.minimum_system_version = "10.13";

  c.plugins["deep-link"] = ordered_json{{"desktop", {{"schemes", {"tovali"}}}}};
  c.plugins["updater"] = ordered_json{
      {"endpoints", ordered_json::array({std::string("https://") + TOVALI_UPDATE_HOST +
                                         "/storage/v1/object/public/updates/tovali/{{target}}/latest.json"})},
      {"pubkey", kUpdaterPubkey}};

  // Parsed from the same text as config.version so the two cannot differ; a rejected version stops
  // the program.
  auto version = shell::parse_semver(c.version);
  if (!version) fatal("invalid built-in version", version.error());
  ctx.package = {.name = "Tovali",
                 .version = *version,
                 .code_package_name = "app",
                 .authors = "you",
                 .description = "A desktop application"};

  ctx.grants = capability_grants();
  ctx.permission_namespaces = permission_namespaces();
  ctx.assets = embedded_assets();
  ctx.default_window_icon = default_icon();
  // Must match the 32 x 32 pixels default_icon draws.
  ctx.icon_width = 32;
  ctx.icon_height = 32;
  return ctx;
}

}  // namespace tovali
