#include "base/glob.hpp"

#include <algorithm>

#include "base/strings.hpp"

namespace pillarwell::base {
namespace {

// Code point of a byte that is not part of valid UTF-8: outside the Unicode range, so it
// matches only itself (and "?", "*", negated classes).
constexpr uint32_t kRawByteBase = 0x110000;

// Decodes one character at s[i]; returns its length. An invalid byte is a character of its
// own beyond the Unicode range.
size_t Decode(std::string_view s, size_t i, uint32_t* cp) {
  const Rune r = DecodeRune(s, i);
  *cp = r.cp < 0 ? kRawByteBase + static_cast<unsigned char>(s[i]) : static_cast<uint32_t>(r.cp);
  return r.len;
}

std::vector<uint32_t> DecodeAll(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    i += Decode(s, i, &cp);
    out.push_back(cp);
  }
  return out;
}

}  // namespace

bool Glob::Class::Has(uint32_t c) const {
  bool in = std::any_of(ranges.begin(), ranges.end(),
                        [c](const Range& r) { return c >= r.lo && c <= r.hi; });
  return in != negated;
}

// Recursive-descent compiler from the pattern straight to the program.
class Glob::Parser {
 public:
  Parser(std::vector<uint32_t> in, Glob* g) : in_(std::move(in)), g_(g) {}

  errs::Error Run() {
    if (auto err = Seq(0)) return err;
    if (pos_ != in_.size()) return Fail("unexpected character");  // cannot happen at depth 0
    Emit({Op::kMatch});
    return nullptr;
  }

 private:
  static constexpr uint32_t kEnd = 0xFFFFFFFF;

  uint32_t Peek() const { return pos_ < in_.size() ? in_[pos_] : kEnd; }
  int Emit(Inst inst) {
    g_->prog_.push_back(inst);
    return static_cast<int>(g_->prog_.size()) - 1;
  }
  int Here() const { return static_cast<int>(g_->prog_.size()); }
  errs::Error Fail(const std::string& what) const {
    return errs::Error::New("glob: " + what + " at position " + std::to_string(pos_) + " in '" +
                            g_->pattern_ + "'");
  }

  // A sequence up to the end, or (inside braces) up to an unescaped "," or "}".
  errs::Error Seq(int depth) {
    while (pos_ < in_.size()) {
      uint32_t c = in_[pos_];
      if (depth > 0 && (c == ',' || c == '}')) return nullptr;
      ++pos_;
      switch (c) {
        case '*': {
          while (Peek() == '*') ++pos_;
          // L0: split L1, L3; L1: any; L2: jmp L0; L3:
          int split = Emit({Op::kSplit});
          Emit({Op::kAny});
          Emit({Op::kJmp, 0, split});
          g_->prog_[split].x = split + 1;
          g_->prog_[split].y = Here();
          break;
        }
        case '?':
          Emit({Op::kAny});
          break;
        case '[':
          if (auto err = ClassExpr()) return err;
          break;
        case '{':
          if (auto err = Alternatives(depth + 1)) return err;
          break;
        case '\\':
          if (pos_ >= in_.size()) return Fail("trailing backslash");
          Emit({Op::kChar, in_[pos_++]});
          break;
        default:
          Emit({Op::kChar, c});
      }
    }
    return nullptr;
  }

  errs::Error ClassExpr() {
    Class cls;
    if (Peek() == '!') {
      cls.negated = true;
      ++pos_;
    }
    auto next_char = [&](uint32_t* out) -> errs::Error {
      if (pos_ >= in_.size()) return Fail("unclosed character class");
      uint32_t c = in_[pos_++];
      if (c == '\\') {
        if (pos_ >= in_.size()) return Fail("unclosed character class");
        c = in_[pos_++];
      }
      *out = c;
      return nullptr;
    };
    while (true) {
      if (pos_ >= in_.size()) return Fail("unclosed character class");
      if (in_[pos_] == ']') {
        ++pos_;
        break;
      }
      uint32_t lo;
      if (auto err = next_char(&lo)) return err;
      uint32_t hi = lo;
      if (Peek() == '-' && pos_ + 1 < in_.size() && in_[pos_ + 1] != ']') {
        ++pos_;
        if (auto err = next_char(&hi)) return err;
        if (hi < lo) return Fail("invalid range in character class");
      }
      cls.ranges.push_back({lo, hi});
    }
    if (cls.ranges.empty()) return Fail("empty character class");
    g_->classes_.push_back(std::move(cls));
    Emit({Op::kClass, static_cast<uint32_t>(g_->classes_.size() - 1)});
    return nullptr;
  }

  // After "{": alt ("," alt)* "}".
  errs::Error Alternatives(int depth) {
    if (depth > kMaxDepth) return Fail("alternatives nested too deeply");
    std::vector<int> to_end;  // jumps to patch to the end
    int split = -1;
    while (true) {
      // split Lalt, Lnext; Lalt: <alt>; jmp end; Lnext: ...
      split = Emit({Op::kSplit});
      g_->prog_[split].x = Here();
      if (auto err = Seq(depth)) return err;
      to_end.push_back(Emit({Op::kJmp}));
      g_->prog_[split].y = Here();
      uint32_t c = Peek();
      if (c == kEnd) return Fail("unclosed alternatives");
      ++pos_;
      if (c == '}') break;
      // c == ','
    }
    // The last alternative has nothing after it to try: its split's second branch only
    // repeats the first.
    g_->prog_[split].y = g_->prog_[split].x;
    for (int j : to_end) g_->prog_[j].x = Here();
    return nullptr;
  }

  std::vector<uint32_t> in_;
  size_t pos_ = 0;
  Glob* g_;
};

Glob::Glob() { prog_.push_back({Op::kMatch}); }

errs::Result<Glob> Glob::Compile(std::string_view pattern) {
  Glob g;
  g.prog_.clear();
  g.pattern_ = std::string(pattern);
  Parser p(DecodeAll(pattern), &g);
  if (auto err = p.Run()) return {Glob(), err};
  return {std::move(g), nullptr};
}

bool Glob::Match(std::string_view text) const {
  const int n = static_cast<int>(prog_.size());
  // Current and next state lists with a per-step mark to keep each state once.
  std::vector<int> cur, next, stack;
  std::vector<uint32_t> mark(n, 0);
  uint32_t gen = 1;
  cur.reserve(n);
  next.reserve(n);

  auto add = [&](std::vector<int>& list, int pc) {
    stack.push_back(pc);
    while (!stack.empty()) {
      int s = stack.back();
      stack.pop_back();
      if (mark[s] == gen) continue;
      mark[s] = gen;
      const Inst& in = prog_[s];
      if (in.op == Op::kJmp) {
        stack.push_back(in.x);
      } else if (in.op == Op::kSplit) {
        stack.push_back(in.y);
        stack.push_back(in.x);
      } else {
        list.push_back(s);
      }
    }
  };

  add(cur, 0);
  for (size_t i = 0; i < text.size();) {
    uint32_t c;
    i += Decode(text, i, &c);
    ++gen;
    next.clear();
    for (int s : cur) {
      const Inst& in = prog_[s];
      bool ok = false;
      switch (in.op) {
        case Op::kChar:
          ok = in.arg == c;
          break;
        case Op::kAny:
          ok = true;
          break;
        case Op::kClass:
          ok = classes_[in.arg].Has(c);
          break;
        default:
          break;
      }
      if (ok) add(next, s + 1);
    }
    std::swap(cur, next);
    if (cur.empty()) return false;
  }
  return std::any_of(cur.begin(), cur.end(), [&](int s) { return prog_[s].op == Op::kMatch; });
}

std::string Glob::Quote(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '*':
      case '?':
      case '[':
      case ']':
      case '{':
      case '}':
      case ',':
      case '\\':
        out += '\\';
        break;
      default:
        break;
    }
    out += c;
  }
  return out;
}

}  // namespace pillarwell::base
