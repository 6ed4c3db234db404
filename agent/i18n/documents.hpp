#pragma once
// The catalogue's two JSON documents as the build embedded them, byte for byte: each one object
// mapping the same keys, in the same order, to a text. Static storage; any thread.

#include <string_view>

namespace tavrel::agent::i18n {

std::string_view english_document();  // en
std::string_view chinese_document();  // zh-CN

}  // namespace tavrel::agent::i18n
