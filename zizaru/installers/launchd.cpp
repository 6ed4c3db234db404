/*
 * Writes launchd property lists as text and runs launchctl as a child process. The renderer walks
 * the entries in the order given, escapes keys and strings, and leaves the layout of each value to
 * a helper. The launchctl runner folds a failed start, a timeout and a bad exit into one result
 * struct, so callers get no exception or error type to unpack.
 */
#include "zizaru/installers/launchd.hpp"

#include <chrono>

namespace tavrel::zizaru::installers {
namespace {

constexpr std::chrono::seconds kLaunchctlLimit{30};

// With `inline_value` the text continues the key's line, so the indent is left out. Arrays ignore
// the flag and start with an indent, so the caller must have ended the key's line before them.
void append_value(std::string& out, const PlistValue& value, const std::string& indent, const std::string& step,
                  bool inline_value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    out += (inline_value ? "" : indent) + "<string>" + xml_escape(*text) + "</string>\n";
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    out += (inline_value ? "" : indent) + (*flag ? "<true/>\n" : "<false/>\n");
  } else {
    out += indent + "<array>\n";
    for (const auto& element : std::get<std::vector<std::string>>(value)) {
      out += indent + step + "<string>" + xml_escape(element) + "</string>\n";
    }
    out += indent + "</array>\n";
  }
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  // Each character is replaced once in a single pass, so the ampersand of a freshly written entity
  // is not escaped again. Text that already holds entities does get escaped a second time.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_plist(const std::vector<PlistEntry>& entries, PlistLayout layout) {
  const std::string step = layout == PlistLayout::kFourSpaces ? "    " : "  ";
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const auto& entry : entries) {
    const bool is_array = std::holds_alternative<std::vector<std::string>>(entry.value);
    // Under kFourSpaces a "Label" string shares its key's line, while a boolean goes on the next
    // line; under kTwoSpaces both share it. Arrays break the line in either layout.
    const bool one_line = !is_array && (layout == PlistLayout::kTwoSpaces || entry.key == "Label");
    out += step + "<key>" + xml_escape(entry.key) + "</key>" + (one_line ? "" : "\n");
    append_value(out, entry.value, step, step, one_line);
  }
  return out + "</dict>\n</plist>\n";
}

LaunchctlRun run_launchctl(const std::vector<std::string>& args, const base::ChildEnv& env) {
  base::ChildSpec spec;
  spec.program = "launchctl";
  spec.args = args;
  spec.env = env;
  // Only standard error is kept, for use in failure messages.
  spec.stdout_spec.capture = false;
  spec.time_limit = std::chrono::duration_cast<base::Nanos>(kLaunchctlLimit);
  const auto outcome = base::run_child_blocking(std::move(spec));
  LaunchctlRun run;
  if (!outcome) {
    // `started` and `succeeded` keep their false defaults here, and `err` stays empty.
    run.start_error = outcome.error().message;
    return run;
  }
  run.started = true;
  // A timed-out call counts as failed whatever its exit status says.
  run.succeeded = outcome->succeeded() && !outcome->timed_out;
  run.err = outcome->err.bytes;
  return run;
}

}  // namespace tavrel::zizaru::installers
