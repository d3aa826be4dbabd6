/*
 * Turns a pattern into tokens, then reads the text once while holding the set of token positions
 * the match could have reached. Position n, past the last token, means the whole pattern is used
 * up. Each byte builds the next set from the current one, so no choice is ever undone.
 */
#include "config/glob.h"

#include <vector>

namespace quorvance::config {
namespace {

enum class Tok : unsigned char { kLit, kOne, kSegStar, kAnyStar };

struct Token {
  Tok kind;
  char c;
};

std::vector<Token> compile(std::string_view p) {
  std::vector<Token> out;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '*') {
      // Pairs are taken from the left, so *** becomes kAnyStar and then kSegStar.
      if (i + 1 < p.size() && p[i + 1] == '*') {
        out.push_back({Tok::kAnyStar, 0});
        ++i;
      } else {
        out.push_back({Tok::kSegStar, 0});
      }
    } else if (p[i] == '?') {
      out.push_back({Tok::kOne, 0});
    } else {
      out.push_back({Tok::kLit, p[i]});
    }
  }
  return out;
}

// Adds state i and every state reachable from it by skipping stars.
void addState(const std::vector<Token>& toks, std::vector<char>& set, size_t i) {
  while (true) {
    // A position already set has had its stars skipped, which keeps the work per byte linear in
    // the pattern.
    if (set[i]) return;
    set[i] = 1;
    if (i == toks.size()) return;
    if (toks[i].kind != Tok::kSegStar && toks[i].kind != Tok::kAnyStar) return;
    ++i;
  }
}

}  // namespace

bool MatchDoubleStar(std::string_view pattern, std::string_view text) {
  const std::vector<Token> toks = compile(pattern);
  const size_t n = toks.size();
  std::vector<char> cur(n + 1, 0), next(n + 1, 0);
  addState(toks, cur, 0);
  for (char ch : text) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (!cur[i]) continue;
      const Token& t = toks[i];
      switch (t.kind) {
        case Tok::kLit:
          if (t.c == ch) addState(toks, next, i + 1), any = true;
          break;
        case Tok::kOne:
          if (ch != '/') addState(toks, next, i + 1), any = true;
          break;
        case Tok::kSegStar:
          // Staying at i lets the star take more; addState also marks what follows it.
          if (ch != '/') addState(toks, next, i), any = true;
          break;
        case Tok::kAnyStar:
          addState(toks, next, i);
          any = true;
          break;
      }
    }
    if (!any) return false;
    cur.swap(next);
  }
  return cur[n] != 0;
}

}  // namespace quorvance::config
