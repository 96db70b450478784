/*
 * Turns each entry of kBrowsers into a finding by looking at the browser's folder, then at the
 * manifest inside it, then at the host program the manifest names. checkRegistrations calls
 * checkBrowser for each entry, sets the absent browsers aside and derives from the rest whether
 * anything is installed. That answer must come before the rows are written, because it decides
 * whether a missing manifest is a warning or as it should be. Problems with a single browser are
 * warnings; failure is kept for the closing overall row.
 */
#include "doctor_registration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>

#include "base/config.h"
#include "base/files.h"
#include "install/installer.h"
#include "state/state_store.h"

namespace vornelle {
namespace {

using Json = nlohmann::json;

// One browser's row, and what the summing-up needs of it.
struct Registration {
  CheckResult result;
  // Set only when the manifest passed every check, so its presence is what marks a browser as
  // registered.
  std::optional<RegisteredHost> host;
  bool absent = false;      // the browser's folder does not exist
  bool noManifest = false;  // the browser is there, our manifest's file is not
  bool ours = false;        // a manifest with our "name" is there
  // A view into the browser's table entry, not a copy of the characters.
  std::string_view name;    // the browser's
};

// Why a manifest would not let the browser start our host, or nothing.
std::optional<std::string> manifestFault(const Json& m) {
  // The first fault found is returned. Each text continues a sentence that checkBrowser begins
  // with "the manifest <path> ".
  if (!m.is_object()) return "is not a JSON object";
  // Gives nothing for a missing key and for a value that is not a string. An empty optional
  // differs from every string, so both cases fail the comparisons below.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = m.find(key);
    if (it == m.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (text("name") != kHostName) {
    return std::string("has \"name\" ") + (m.contains("name") ? m["name"].dump() : "missing") +
           ", not \"" + kHostName + "\"";
  }
  if (text("type") != "stdio") {
    return std::string("has \"type\" ") + (m.contains("type") ? m["type"].dump() : "missing") +
           ", not \"stdio\"";
  }
  const auto path = text("path");
  if (!path || path->empty() || path->front() != '/') {
    return "has a \"path\" that is not an absolute path: " +
           (m.contains("path") ? m["path"].dump() : std::string("missing"));
  }
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    return "points at " + *path + ", which is missing (" + std::strerror(errno) + ")";
  }
  // This comes before the execute test because directories usually carry execute permission too
  // and would pass it.
  if (!S_ISREG(st.st_mode)) return "points at " + *path + ", which is not a file";
  if (::access(path->c_str(), X_OK) != 0) {
    return "points at " + *path + ", which may not be executed";
  }
  // Order does not matter but repeats do: three expected origins with one of them listed twice
  // make four entries, which is a mismatch. A missing or non-array value leaves `found` empty.
  std::multiset<std::string> expected, found;
  for (std::string_view origin : config::kAllowedOrigins) expected.emplace(origin);
  auto origins = m.find("allowed_origins");
  if (origins != m.end() && origins->is_array()) {
    for (const auto& origin : *origins) {
      // An entry that is not a string still counts, as its JSON text, so it cannot slip by
      // unnoticed.
      found.insert(origin.is_string() ? origin.get<std::string>() : origin.dump());
    }
  }
  if (found != expected) return "does not allow exactly the three Vornelle extension origins";
  return std::nullopt;
}

Registration checkBrowser(const std::string& home, const KnownBrowser& browser) {
  Registration r;
  r.name = browser.name;
  const std::string check = "registration: " + std::string(browser.name);
  // Returns a copy of `r`, so the flags and `host` must be set before it is called.
  auto finding = [&](CheckResult result) {
    r.result = std::move(result);
    return r;
  };
  const std::string root = browserFolder(home, browser.folder);
  struct stat st;
  const int found = ::stat(root.c_str(), &st) == 0 ? 0 : errno;
  // ENOENT and ENOTDIR both mean there is no such folder. Other errors, such as EACCES, leave the
  // question open, so the browser gets a warning and is not counted as absent.
  if (found != 0 && found != ENOENT && found != ENOTDIR) {
    return finding(warn(check, "could not be checked: " + root + ": " + std::strerror(found),
                        "Give your user access to " + root + "."));
  }
  if (found != 0 || !S_ISDIR(st.st_mode)) {
    r.absent = true;
    return finding(ok(check, "not installed"));
  }

  const std::string manifest = manifestPath(root);
  if (::stat(manifest.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      r.noManifest = true;
      return finding(warn(check, "no Vornelle manifest in " + parentPath(manifest), kReinstall));
    }
    return finding(
        warn(check, "could not be checked: " + manifest + ": " + std::strerror(errno), kReinstall));
  }
  auto text = readFile(manifest, size_t{1} << 20);
  if (!text) {
    return finding(warn(check, "the manifest cannot be read: " + text.error().text(), kReinstall));
  }
  // With `false` as the last argument a syntax error gives a discarded value instead of an
  // exception.
  const Json parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) {
    return finding(warn(check, "the manifest " + manifest + " is not JSON", kReinstall));
  }
  // Decided before the other checks, so a manifest with our name but a broken path still counts as
  // an installation. The is_object test must come first, since value() throws on other JSON types.
  r.ours = parsed.is_object() && parsed.value("name", Json()) == kHostName;
  if (auto fault = manifestFault(parsed)) {
    return finding(warn(check, "the manifest " + manifest + " " + *fault, kReinstall));
  }
  // These lookups rely on manifestFault having found no fault: "path" is then a string and the
  // origins match the expected ones.
  r.host = RegisteredHost{parsed["path"].get<std::string>(),
                          parsed["allowed_origins"][0].get<std::string>()};
  return finding(ok(check, "registered: starts " + r.host->path));
}

// Not installed at all (never, or uninstalled): no host copy and no manifest
// of ours in any browser.
bool anythingInstalled(const std::string& home, const std::vector<Registration>& present) {
  struct stat st;
  // lstat does not follow links, so a dangling link at the host copy's place still counts as
  // installed. So does an error other than the two named here, such as a refused permission.
  const bool noHostCopy = ::lstat(hostCopyPath(stateDirFor(home)).c_str(), &st) != 0 &&
                          (errno == ENOENT || errno == ENOTDIR);
  return !noHostCopy ||
         std::any_of(present.begin(), present.end(), [](const Registration& r) { return r.ours; });
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

RegistrationFindings checkRegistrations(const std::string& home) {
  // A row per browser that is there; the absent ones share one line.
  std::vector<Registration> present;
  std::vector<std::string> absent;
  for (const KnownBrowser& browser : kBrowsers) {
    Registration r = checkBrowser(home, browser);
    if (r.absent) {
      absent.emplace_back(browser.name);
    } else {
      present.push_back(std::move(r));
    }
  }
  RegistrationFindings out;
  // Needs the complete `present` list: a manifest of ours in the last browser changes how the rows
  // of the earlier ones read.
  out.installed = anythingInstalled(home, present);
  std::vector<std::string> registeredWith;
  for (Registration& r : present) {
    // A browser without our manifest is as it should be when nothing is installed.
    if (!out.installed && r.noManifest) r.result = ok(r.result.check, "not installed");
    out.rows.push_back(r.result);
    if (!r.host) continue;
    registeredWith.emplace_back(r.name);
    // Hosts are compared by path alone. Two browsers that name the same program both enter
    // `registeredWith` but give one host, with the origin from the first.
    const bool seen = std::any_of(out.hosts.begin(), out.hosts.end(),
                                  [&](const RegisteredHost& h) { return h.path == r.host->path; });
    if (!seen) out.hosts.push_back(*r.host);
  }
  if (!absent.empty()) {
    out.rows.push_back(ok("registration: other browsers", "not installed: " + joinNames(absent)));
  }
  const char install[] = "Run install.command from the Vornelle package.";
  if (!out.installed) {
    out.rows.push_back(fail("registration", "Vornelle is not installed", install));
  } else {
    // Reached when something is installed, so an empty list here means a host copy or manifest was
    // found but no browser can use it. One valid browser is enough for ok, even if other rows
    // warn.
    out.rows.push_back(
        registeredWith.empty()
            ? fail("registration", "no browser has a valid Vornelle registration", install)
            : ok("registration", "valid in " + joinNames(registeredWith)));
  }
  return out;
}

}  // namespace vornelle
