#pragma once
// The help pages of the command tree: each command's about text and each option's help, in a
// short form (`-h`) and a long one (`--help`), with value names, defaults and possible values.
// Built once per parse alongside its CLI::App tree and used on the parsing thread only.

#include <CLI/CLI.hpp>

#include <map>
#include <string>

namespace tavrel::zizaru {

enum class HelpLength { kShort, kLong };

// Texts are plain paragraphs separated by an empty line; they are wrapped when shown. A long text
// left empty means the short one serves both.
struct AboutText {
  std::string short_text;
  std::string long_text;
};

struct OptionHelp {
  std::string short_text;
  std::string long_text;
  std::string value_name;    // shown after the option, or in angle brackets for a positional
  std::string default_text;  // "[default: {}]" when not empty
  std::string values_short;  // e.g. "[possible values: a, b]"
  std::string values_long;   // the values with their help texts; empty: values_short
};

class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter();

  void describe(const CLI::App* app, AboutText about) { abouts_[app] = std::move(about); }
  void describe(const CLI::Option* option, OptionHelp help) { options_[option] = std::move(help); }
  const OptionHelp* help_of(const CLI::Option* option) const;

  // The whole help page of `app`, whose command path (program name first) is `path`.
  std::string page(const CLI::App& app, const std::string& path, HelpLength length);
  // "Usage: {path} [OPTIONS] <ARG> SUBCOMMAND" and a line feed.
  std::string usage(const CLI::App& app, const std::string& path) const { return make_usage(&app, path); }

  std::string make_description(const CLI::App* app) const override;
  std::string make_subcommand(const CLI::App* sub) const override;
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override;
  std::string make_option_opts(const CLI::Option* opt) const override;
  std::string make_option_desc(const CLI::Option* opt) const override;
  std::string make_option_usage(const CLI::Option* opt) const override;

 private:
  HelpLength length_ = HelpLength::kShort;
  std::map<const CLI::App*, AboutText> abouts_;
  std::map<const CLI::Option*, OptionHelp> options_;
};

// `text` with each paragraph's words wrapped into lines of at most `width` code points (a longer
// word keeps a line of its own); paragraphs stay separated by an empty line.
std::string wrap_text(const std::string& text, std::size_t width);

}  // namespace tavrel::zizaru
