// Tool routing, each row beside the irreducible work it stands on, in the same run on the same data:
//   RouteIntentMiss   route_intent of a 200-character message that no table matches        <= 1.5x
//                     floor: one ICU lower-casing of the message, one memmem per keyword of
//                     every table (the disambiguation terms included), one invite-link match
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp/disambiguation/disambiguation.hpp"
#include "agent/mcp/dispatcher/intent_router.hpp"
#include "agent/security/patterns.hpp"
#include "agent/security/unicode.hpp"
#include "bench/support/ratio.hpp"

namespace {

namespace mcp = tavrel::agent::mcp;
namespace security = tavrel::agent::security;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mcp_routing_bench: %s\n", what);
    std::exit(1);
  }
}

// Mixed case and Chinese, so that the lower-casing does real work, and no keyword of any table.
const std::string& miss_message() {
  static const std::string message = [] {
    const std::string piece = "The Quick Brown Fox Jumps Over 快速狐狸跳过了. ";  // 40 characters
    std::string m;
    for (int i = 0; i < 5; ++i) m += piece;
    return m;
  }();
  return message;
}

// The keywords of the router's tables (FAQ, greetings, feedback switches and words, scheduling,
// keyword rules), with the disambiguation terms read from their rules.
const std::vector<std::string_view>& every_keyword() {
  static const std::vector<std::string_view> keywords = [] {
    std::vector<std::string_view> k = {
        "怎么配对", "how to pair", "how do i add", "怎么加好友", "怎么发消息", "how to send", "how do i message",
        "怎么备份", "how to backup", "备份数据", "export data", "怎么建群", "how to create group", "创建群组",
        "安全吗", "is it safe", "is it secure", "隐私", "privacy", "safe to use", "secure", "什么是tavrel",
        "what is tavrel", "介绍", "怎么发定时消息", "how to schedule", "定时发送", "怎么安装", "how to install",
        "安装方法", "安装失败", "install failed", "怎么升级", "how to upgrade", "how to update", "更新版本",
        "有新版本", "什么是邀请链接", "邀请链接是什么", "怎么分享", "怎么用邀请", "what is invite link",
        "how does invite link work", "hi tavrel", "hello tavrel", "hey tavrel", "你好 tavrel", "hi tav rel",
        "关闭反馈", "disable feedback", "开启反馈", "enable feedback", "反馈", "建议", "feedback", "suggest",
        "bug report", "schedule a message", "schedule message", "定时发", "定时消息", "发文件", "传文件",
        "发送文件", "发个文件", "传个文件", "send file", "share file", "delete contact", "remove contact",
        "删除联系人", "移除联系人", "发消息", "send message", "发送", "message", "加好友", "add friend", "邀请",
        "invite", "配对", "pair", "联系人", "contacts", "好友列表", "friend list", "状态", "status", "连接",
        "relay connected", "relay connection", "is connected", "connection state", "展示名", "显示名", "昵称",
        "display name", "nickname", "set my name", "改昵称", "set display name", "身份", "identity", "我是谁",
        "who am i", "tavrel id", "my tavrel id", "what's my id", "what is my id", "my id", "请求", "request",
        "好友请求", "通知", "notification", "notify", "安全", "security", "告警", "alert", "帮助", "help", "功能",
        "feature", "聊天记录", "history", "消息记录", "建群", "create group", "创建群", "create a group",
        "make a group", "new group", "备份", "backup", "导出数据", "记忆", "memory", "画像", "记住", "任务", "task",
        "待办", "提醒", "tavrel"};
    for (const auto& rule : mcp::disambiguation_rules()) {
      for (const auto group : rule.term_groups) k.insert(k.end(), group.begin(), group.end());
    }
    return k;
  }();
  return keywords;
}

void RouteIntentMiss(benchmark::State& state) {
  const std::string& message = miss_message();
  check(mcp::route_intent(message).dump() == R"({"should_handle":false,"confidence":"low"})",
        "the message reaches a table");
  for (auto _ : state) {
    auto decision = mcp::route_intent(message);
    benchmark::DoNotOptimize(decision);
  }
}

void RouteIntentMissFloor(benchmark::State& state) {
  const std::string& message = miss_message();
  const auto& keywords = every_keyword();
  for (auto _ : state) {
    const bool link = security::invite_link_pattern().matches(message);
    const std::string lowered = security::full_lower(message);
    std::size_t hits = link ? 1 : 0;
    for (const auto keyword : keywords) {
      hits += ::memmem(lowered.data(), lowered.size(), keyword.data(), keyword.size()) != nullptr;
    }
    check(hits == 0, "floor found a keyword");
    benchmark::DoNotOptimize(hits);
  }
}

}  // namespace

BENCHMARK(RouteIntentMiss)->Unit(benchmark::kMicrosecond);
BENCHMARK(RouteIntentMissFloor)->Unit(benchmark::kMicrosecond);

static const tavrel::bench::RatioRegistration kRouteIntentMiss({"RouteIntentMiss", "RouteIntentMissFloor", 1.5});
