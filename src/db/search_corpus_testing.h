// A generated archive for the search tests and benchmarks: sessions whose
// messages draw words at known rates, with the awkward cases search must
// get right mixed in (equal ranks across sessions, harness-written and
// system messages, trashed and empty sessions, missing or equal end times,
// sessions found only by name, sessions whose messages were stored in two
// rounds far apart). Deterministic for a given size and seed.
//
// Word rates per message: "zebra" 0.02%, "alpha" 2%, "beta" 20%, "gamma" 50%,
// the phrase "red green" 1% (and "green red" 1%), "config", "confirm" and
// "conference" 1% each; "delta" fills every message of one session in fifty.
// About one session in twenty is named "Quorum ...", a word no message has.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/sqlite.h"

namespace quorlant::db::testing {

struct SearchCorpusStats {
  int64_t sessions = 0;
  int64_t messages = 0;
};

// Fills db (an empty archive) with n_sessions sessions of about 50 messages.
inline util::Result<SearchCorpusStats> BuildSearchCorpus(DB& db, int n_sessions,
                                                         uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };

  struct Msg {
    std::string session;
    int ordinal;
    std::string role;
    std::string content;
    int is_system;
  };
  std::vector<Msg> first_round, second_round;
  SearchCorpusStats stats;

  auto filler = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      // Skewed towards the first words, as real text is.
      const int w = static_cast<int>(std::pow(static_cast<double>(pick(1000) + 1), 1.1)) % 1500;
      if (!out.empty()) out += ' ';
      out += "w" + std::to_string(w);
    }
    return out;
  };
  auto message_text = [&](bool clustered) {
    // One message in twenty is a bare word or two: many exact rank ties.
    if (chance(0.05)) return std::string(chance(0.5) ? "beta" : "gamma beta");
    std::vector<std::string> words;
    const int n = 1 + pick(chance(0.2) ? 200 : 40);
    std::string text = filler(n);
    auto insert = [&](const std::string& w) {
      const size_t at = text.empty() ? 0 : static_cast<size_t>(pick(static_cast<int>(text.size())));
      const size_t space = text.find(' ', at);
      if (space == std::string::npos) {
        text += (text.empty() ? "" : " ") + w;
      } else {
        text.insert(space, " " + w);
      }
    };
    if (chance(0.0002)) insert("Zebra");
    if (chance(0.02)) insert("alpha");
    if (chance(0.20)) insert(chance(0.3) ? "beta beta" : "beta");
    if (chance(0.50)) insert("gamma");
    if (chance(0.01)) insert("red green");
    if (chance(0.01)) insert("green red");
    if (chance(0.01)) insert("config");
    if (chance(0.01)) insert("confirm");
    if (chance(0.01)) insert("conference");
    if (clustered) insert("delta");
    return text;
  };

  // Indexed once at the end: much faster than row by row.
  if (util::Error e = db.DropFTS()) return e;
  util::Error err = db.Update([&](Conn& tx) -> util::Error {
    util::Result<Stmt> ins = tx.Prepare(
        "INSERT INTO sessions (id, project, agent, first_message, "
        "display_name, started_at, "
        "ended_at, message_count, deleted_at) VALUES (?,?,?,?,?,?,?,?,?)");
    if (!ins.ok()) return ins.error();
    for (int s = 0; s < n_sessions; ++s) {
      char id[32];
      std::snprintf(id, sizeof id, "s%06d", s);
      const bool clustered = s % 50 == 7;
      const bool empty = chance(0.01);
      const int count = empty ? 0 : 1 + pick(99);
      const bool two_rounds = chance(0.1);
      std::string first_message;
      for (int o = 0; o < count; ++o) {
        Msg m{id, o, o % 2 == 0 ? "user" : "assistant", message_text(clustered), 0};
        if (chance(0.02)) m.is_system = 1;
        if (m.role == "user" && chance(0.03)) {
          m.content =
              (chance(0.5) ? " \t<command-name>" : "This session is being continued ") + m.content;
        }
        if (o == 0) first_message = m.content.substr(0, 200);
        (two_rounds && o >= count / 2 ? second_round : first_round).push_back(std::move(m));
      }
      stats.messages += count;
      ++stats.sessions;

      char day[64];
      std::snprintf(day, sizeof day, "2024-%02d-%02dT%02d:%02d:%02dZ", 1 + pick(12), 1 + pick(28),
                    pick(24), pick(60), pick(60));
      std::string started = day, ended = day;
      util::Result<Stmt>& st = ins;
      st->Reset();
      st->BindText(1, id).BindText(2, "p" + std::to_string(pick(8)));
      st->BindText(3, chance(0.5) ? "claude" : "codex");
      if (chance(0.05)) {
        st->BindNull(4);
      } else {
        st->BindText(4, first_message);
      }
      if (chance(0.05)) {
        st->BindText(5, "Quorum planning " + std::to_string(s));
      } else if (empty && chance(0.5)) {
        st->BindText(5, "Quorum without messages");
      } else {
        st->BindNull(5);
      }
      const int end_kind = pick(100);
      if (end_kind < 3) {
        st->BindText(6, started).BindText(7, "2024-06-01T12:00:00Z");  // shared end
      } else if (end_kind < 5) {
        st->BindText(6, started).BindText(7, "2024-06-01 12:00:00");  // same instant, other form
      } else if (end_kind < 8) {
        st->BindText(6, started).BindNull(7);  // end falls back to start
      } else if (end_kind < 9) {
        st->BindNull(6).BindNull(7);  // no time at all
      } else {
        st->BindText(6, started).BindText(7, ended);
      }
      st->BindInt(8, count);
      if (chance(0.03)) {
        st->BindText(9, "2024-07-01T00:00:00Z");
      } else {
        st->BindNull(9);
      }
      if (util::Error e = st->Exec()) return e;
    }
    util::Result<Stmt> msg = tx.Prepare(
        "INSERT INTO messages (session_id, ordinal, role, content, "
        "is_system, content_length) "
        "VALUES (?,?,?,?,?,?)");
    if (!msg.ok()) return msg.error();
    for (const std::vector<Msg>* round : {&first_round, &second_round}) {
      for (const Msg& m : *round) {
        msg->Reset();
        msg->BindText(1, m.session).BindInt(2, m.ordinal).BindText(3, m.role);
        msg->BindText(4, m.content).BindInt(5, m.is_system);
        msg->BindInt(6, static_cast<int64_t>(m.content.size()));
        if (util::Error e = msg->Exec()) return e;
      }
    }
    return util::Error();
  });
  if (err) return err;
  if (util::Error e = db.RebuildFTS()) return e;
  return stats;
}

}  // namespace quorlant::db::testing
