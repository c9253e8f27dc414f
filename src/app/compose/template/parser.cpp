/*
 * Turns a template body into a tree of nodes in two passes. The lexer cuts the whole body into
 * tokens: text outside the double braces is kept as it is, and an action becomes an opening token,
 * its parts and a closing token. The parser then walks that list by recursive descent, with node
 * lists, conditionals and expressions calling one another. Both passes stop at their first error.
 * Since lexing finishes before parsing starts, a bad character late in the body is reported ahead
 * of a misplaced end before it.
 */
#include <map>
#include <optional>

#include "app/compose/template/ast.h"
#include "app/compose/template/functions.h"

namespace kiv::compose::tmpl {
namespace {

// For a Field the text holds the whole path with its dots, and for a String the unescaped content.
// The raw spelling is recovered from begin and end.
struct Token {
  enum class Type { Text, Open, Close, Field, Root, String, Ident, LParen, RParen, End };
  Type type = Type::End;
  std::string text;
  size_t begin = 0; // byte offsets in the body, for the source of expressions
  size_t end = 0;
  int line = 1;
  int col = 1;
};

bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9');
}
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Splits the body into tokens and keeps the position for messages. The name is copied, but the
// body is only viewed and must outlive the lexer.
class Lexer {
public:
  Lexer(std::string_view name, std::string_view body) : name_(name), body_(body) {}

  // Alternates between plain text and actions. On success the list ends with an End token, so it
  // is never empty, and the parser's Peek and Next rely on that.
  bool Run(std::vector<Token> &tokens, std::string &error) {
    while (pos_ < body_.size()) {
      size_t open = body_.find("{{", pos_);
      if (open == std::string_view::npos) {
        open = body_.size();
      }
      if (open > pos_) {
        Token t = Make(Token::Type::Text, pos_);
        t.text = std::string(body_.substr(pos_, open - pos_));
        Advance(open);
        t.end = pos_;
        tokens.push_back(std::move(t));
      }
      if (pos_ >= body_.size()) {
        break;
      }
      tokens.push_back(Make(Token::Type::Open, pos_));
      Advance(pos_ + 2);
      if (!LexAction(tokens, error)) {
        return false;
      }
    }
    tokens.push_back(Make(Token::Type::End, pos_));
    return true;
  }

private:
  // Records the current line and column, so it must be called before Advance moves past the token.
  // The caller sets end afterwards where the source is needed.
  Token Make(Token::Type type, size_t at) const {
    Token t;
    t.type = type;
    t.begin = at;
    t.end = at;
    t.line = line_;
    t.col = col_;
    return t;
  }

  // Position changes go through here so that line and column stay in step with pos_. Columns count
  // bytes from 1 and start again after a newline.
  void Advance(size_t to) {
    while (pos_ < to) {
      if (body_[pos_] == '\n') {
        ++line_;
        col_ = 1;
      } else {
        ++col_;
      }
      ++pos_;
    }
  }

  std::string Fail(const std::string &what) const {
    return "template: " + name_ + ":" + std::to_string(line_) + ": " + what;
  }

  // Reads the tokens of one action, from behind the opening braces through the closing ones.
  // Blanks, newlines included, only separate tokens. Closing braces inside a quoted string do not
  // end the action, because LexString consumes the string whole.
  bool LexAction(std::vector<Token> &tokens, std::string &error) {
    while (true) {
      while (pos_ < body_.size() && IsBlank(body_[pos_])) {
        Advance(pos_ + 1);
      }
      if (pos_ >= body_.size()) {
        error = Fail("unclosed action");
        return false;
      }
      char c = body_[pos_];
      if (body_.substr(pos_, 2) == "}}") {
        tokens.push_back(Make(Token::Type::Close, pos_));
        Advance(pos_ + 2);
        return true;
      }
      Token t = Make(Token::Type::End, pos_);
      if (c == '"') {
        t.type = Token::Type::String;
        if (!LexString(t.text, error)) {
          return false;
        }
      } else if (c == '.') {
        size_t start = pos_;
        t.type = Token::Type::Root;
        // Takes one ".key" per round, so ".a.b" becomes a single Field token. A dot with no key
        // start behind it leaves the loop: the type stays Root if it was the first dot.
        while (pos_ < body_.size() && body_[pos_] == '.' && pos_ + 1 < body_.size() &&
               IsIdentStart(body_[pos_ + 1])) {
          t.type = Token::Type::Field;
          size_t end = pos_ + 1;
          while (end < body_.size() && IsIdentChar(body_[end])) {
            ++end;
          }
          Advance(end);
        }
        if (t.type == Token::Type::Root) {
          Advance(pos_ + 1);
        }
        // What directly follows must not look like more of the path. This refuses ".a." and ".1",
        // and the message shows the path up to and including the offending character.
        if (pos_ < body_.size() && (body_[pos_] == '.' || IsIdentChar(body_[pos_]))) {
          error = Fail("bad field path " + std::string(body_.substr(start, pos_ - start + 1)));
          return false;
        }
        t.text = std::string(body_.substr(start, pos_ - start));
      } else if (IsIdentStart(c)) {
        t.type = Token::Type::Ident;
        size_t end = pos_;
        while (end < body_.size() && IsIdentChar(body_[end])) {
          ++end;
        }
        t.text = std::string(body_.substr(pos_, end - pos_));
        Advance(end);
      } else if (c == '(' || c == ')') {
        t.type = c == '(' ? Token::Type::LParen : Token::Type::RParen;
        Advance(pos_ + 1);
      } else {
        error = Fail(std::string("unexpected \"") + c + "\" in action");
        return false;
      }
      t.end = pos_;
      tokens.push_back(std::move(t));
    }
  }

  // Starts on the opening quote and ends behind the closing one, collecting the unescaped content.
  // A string cannot span lines: a raw newline ends the loop and is reported as unterminated.
  bool LexString(std::string &out, std::string &error) {
    Advance(pos_ + 1);
    while (pos_ < body_.size()) {
      char c = body_[pos_];
      if (c == '"') {
        Advance(pos_ + 1);
        return true;
      }
      if (c == '\n') {
        break;
      }
      // A backslash consumes the character after it as well, so an escaped quote does not end the
      // string.
      if (c == '\\' && pos_ + 1 < body_.size()) {
        char n = body_[pos_ + 1];
        static const std::map<char, char> kEscapes{
            {'"', '"'}, {'\\', '\\'}, {'n', '\n'}, {'t', '\t'}, {'r', '\r'}};
        auto it = kEscapes.find(n);
        if (it == kEscapes.end()) {
          error = Fail(std::string("unknown escape sequence \\") + n);
          return false;
        }
        out += it->second;
        Advance(pos_ + 2);
        continue;
      }
      out += c;
      Advance(pos_ + 1);
    }
    error = Fail("unterminated quoted string");
    return false;
  }

  std::string name_;
  std::string_view body_;
  size_t pos_ = 0;
  int line_ = 1;
  int col_ = 1;
};

// Tells why ParseList returned. The opening braces of the {{else}} or {{end}} that stopped it are
// not consumed yet, so the caller must step over them.
enum class Stop { None, Else, End, Eof };

// Builds nodes from the token list, which does not change after construction; references returned
// by Peek and Next therefore stay valid while parsing moves on.
class Parser {
public:
  Parser(std::string_view name, std::string_view body, std::vector<Token> tokens)
      : name_(name), body_(body), tokens_(std::move(tokens)) {}

  bool Run(std::vector<Node> &out, std::string &error) {
    Stop stop = Stop::None;
    if (!ParseList(out, stop)) {
      error = error_;
      return false;
    }
    // At the outermost level only the end of the body may stop the list. An else or end here
    // belongs to no open conditional, and Peek still stands on its opening braces.
    if (stop != Stop::Eof) {
      error = Fail(Peek(), stop == Stop::Else ? "unexpected {{else}}" : "unexpected {{end}}");
      return false;
    }
    return true;
  }

private:
  // Looking past the end gives the final End token, so callers can look ahead without checking the
  // size.
  const Token &Peek(size_t ahead = 0) const {
    return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)];
  }
  // Returns the current token and then moves on, but never past the End token, which is returned
  // again on further calls.
  const Token &Next() {
    const Token &t = Peek();
    if (pos_ < tokens_.size() - 1) {
      ++pos_;
    }
    return t;
  }

  std::string Fail(const Token &at, const std::string &what) const {
    return "template: " + name_ + ":" + std::to_string(at.line) + ": " + what;
  }
  // Keeps the first message if one is already set. It returns false in every case, so that a
  // failing step can report and return in one statement.
  bool SetError(const Token &at, const std::string &what) {
    if (error_.empty()) {
      error_ = Fail(at, what);
    }
    return false;
  }

  // Parsing, executing and freeing the tree recurse once per level of parentheses, arguments and
  // conditionals; the carried templates nest a few levels, and a body nested thousands deep
  // would run the stack out.
  static constexpr int kMaxDepth = 100;
  // Counts a level for as long as the object lives, so early returns on errors restore the depth
  // too. The limit is inclusive: level 100 is accepted and level 101 is refused.
  class Nesting {
  public:
    explicit Nesting(int &depth) : depth_(depth) { ++depth_; }
    ~Nesting() { --depth_; }
    Nesting(const Nesting &) = delete;
    Nesting &operator=(const Nesting &) = delete;
    bool TooDeep() const { return depth_ > kMaxDepth; }

  private:
    int &depth_;
  };

  // The default of 1 suits a position on the opening braces, where the word is the next token.
  // Callers that have already consumed the braces pass 0.
  bool IsKeyword(std::string_view word, size_t ahead = 1) const {
    return Peek(ahead).type == Token::Type::Ident && Peek(ahead).text == word;
  }

  // Parses nodes until {{else}}, {{end}} or the end of the body, which it reports in stop.
  bool ParseList(std::vector<Node> &out, Stop &stop) {
    while (true) {
      const Token &t = Peek();
      if (t.type == Token::Type::End) {
        stop = Stop::Eof;
        return true;
      }
      if (t.type == Token::Type::Text) {
        Node n;
        n.type = Node::Type::Text;
        n.text = Next().text;
        out.push_back(std::move(n));
        continue;
      }
      // An action: {{ if ... }}, {{ else ... }}, {{ end }} or an expression.
      if (IsKeyword("else")) {
        stop = Stop::Else;
        return true;
      }
      if (IsKeyword("end")) {
        stop = Stop::End;
        return true;
      }
      // The opening token is kept so that a conditional left unclosed is reported at the line
      // where it starts.
      const Token &open = Next();
      if (Peek().type == Token::Type::Close) {
        return SetError(open, "missing value for command");
      }
      if (IsKeyword("if", 0)) {
        Next();
        Node n;
        if (!ParseIf(n, open)) {
          return false;
        }
        out.push_back(std::move(n));
        continue;
      }
      Node n;
      n.type = Node::Type::Action;
      if (!ParseExpr(n.expr, true) || !ExpectClose()) {
        return false;
      }
      out.push_back(std::move(n));
    }
  }

  // After {{ if: the condition, the bodies and the closing {{ end }}.
  bool ParseIf(Node &node, const Token &open) {
    Nesting nesting(depth_);
    if (nesting.TooDeep()) {
      return SetError(open, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    node.type = Node::Type::If;
    while (true) {
      // Each round reads one condition with its body. An {{ else if }} loops instead of recursing,
      // so a long chain adds no nesting depth and needs a single {{ end }}.
      Branch branch;
      if (!ParseExpr(branch.condition, true) || !ExpectClose()) {
        return false;
      }
      Stop stop = Stop::None;
      if (!ParseList(branch.body, stop)) {
        return false;
      }
      node.branches.push_back(std::move(branch));
      // The branch is already stored, but the node is lost with the error, since ParseList adds it
      // only when ParseIf succeeds.
      if (stop == Stop::Eof) {
        return SetError(open, "unexpected EOF");
      }
      Next(); // {{
      if (stop == Stop::End) {
        Next(); // end
        return ExpectClose();
      }
      Next(); // else
      if (IsKeyword("if", 0)) {
        Next();
        continue;
      }
      if (!ExpectClose()) {
        return false;
      }
      // A plain else must be the last part, so its list may stop only at an end; a second else is
      // reported at its own position.
      if (!ParseList(node.elseBody, stop)) {
        return false;
      }
      if (stop != Stop::End) {
        return SetError(stop == Stop::Else ? Peek() : open,
                        stop == Stop::Else ? "expected end; found {{else}}" : "unexpected EOF");
      }
      Next(); // {{
      Next(); // end
      return ExpectClose();
    }
  }

  bool ExpectClose() {
    const Token &t = Peek();
    if (t.type != Token::Type::Close) {
      return SetError(t, "unexpected " + Describe(t) + " in action");
    }
    Next();
    return true;
  }

  static std::string Describe(const Token &t) {
    switch (t.type) {
    case Token::Type::String:
      return "quoted string \"" + t.text + "\"";
    case Token::Type::RParen:
      return "\")\"";
    case Token::Type::LParen:
      return "\"(\"";
    case Token::Type::End:
      return "EOF";
    default:
      return "<" + t.text + ">";
    }
  }

  // An expression: a call when it starts with a function name, else a single operand.
  // At the top of an action (or inside parentheses) a function takes the operands that follow.
  bool ParseExpr(Expr &out, bool allowArgs) {
    const Token &first = Peek();
    Nesting nesting(depth_);
    if (nesting.TooDeep()) {
      return SetError(first, "nested deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    size_t begin = first.begin;
    if (first.type == Token::Type::Ident) {
      Next();
      out.type = Expr::Type::Call;
      out.text = first.text;
      out.line = first.line;
      out.col = first.col;
      const FunctionInfo *info = FindFunction(first.text);
      if (info == nullptr) {
        return SetError(first, "function \"" + first.text + "\" not defined");
      }
      // Arguments are parsed with allowArgs off, so a function name among them becomes a call
      // without arguments. In `eq (default .a "x") "y"` the parentheses let default take its own
      // two; without them it would be refused with a count of 0.
      while (allowArgs && Peek().type != Token::Type::Close && Peek().type != Token::Type::RParen &&
             Peek().type != Token::Type::End) {
        Expr arg;
        if (!ParseExpr(arg, false)) {
          return false;
        }
        out.args.push_back(std::move(arg));
      }
      // The count is checked while parsing, so a wrong call fails even in a branch whose condition
      // would be false. A negative maxArgs means no upper limit.
      int n = static_cast<int>(out.args.size());
      if (n < info->minArgs || (info->maxArgs >= 0 && n > info->maxArgs)) {
        return SetError(first,
                        "wrong number of args for " + first.text + ": got " + std::to_string(n));
      }
      // The source runs from the function name to the last consumed token, so the closing braces
      // and the blanks before them stay out.
      out.source = Trimmed(begin, LastEnd());
      return true;
    }
    if (!ParseOperand(out)) {
      return false;
    }
    if (allowArgs && Peek().type != Token::Type::Close && Peek().type != Token::Type::RParen) {
      return SetError(Peek(), "can't give argument to non-function " + out.source);
    }
    return true;
  }

  bool ParseOperand(Expr &out) {
    const Token &t = Peek();
    out.line = t.line;
    out.col = t.col;
    switch (t.type) {
    case Token::Type::Field: {
      Next();
      out.type = Expr::Type::Field;
      size_t start = 1;
      // The scan starts behind the leading dot: ".a.b" gives "a" from index 1 and "b" from index
      // 3. The lexer lets no empty key through.
      while (start < t.text.size()) {
        size_t dot = t.text.find('.', start);
        if (dot == std::string::npos) {
          dot = t.text.size();
        }
        out.path.push_back(t.text.substr(start, dot - start));
        start = dot + 1;
      }
      out.source = t.text;
      return true;
    }
    case Token::Type::Root:
      Next();
      out.type = Expr::Type::Root;
      out.source = ".";
      return true;
    case Token::Type::String:
      Next();
      out.type = Expr::Type::Text;
      out.text = t.text;
      // Taken from the body and not from the token text, so messages show the quotes and escapes
      // as written.
      out.source = std::string(body_.substr(t.begin, t.end - t.begin));
      return true;
    case Token::Type::LParen: {
      Next();
      size_t begin = t.begin;
      // The inner expression is parsed straight into out, so parentheses leave no node of their
      // own. The line and column become those of the inner expression, while the source is widened
      // afterwards to include both parentheses.
      if (!ParseExpr(out, true)) {
        return false;
      }
      if (Peek().type != Token::Type::RParen) {
        return SetError(Peek(), "unclosed left paren");
      }
      Next();
      out.source = Trimmed(begin, LastEnd());
      return true;
    }
    case Token::Type::Ident:
      return ParseExpr(out, false);
    default:
      return SetError(t, "unexpected " + Describe(t) + " in operand");
    }
  }

  // The end offset of the token consumed last, or 0 before the first one.
  size_t LastEnd() const { return pos_ == 0 ? 0 : tokens_[pos_ - 1].end; }
  std::string Trimmed(size_t begin, size_t end) const {
    return end > begin ? std::string(body_.substr(begin, end - begin)) : std::string();
  }

  std::string name_;
  std::string_view body_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

} // namespace

// The nodes are collected locally and moved out at the end, so out keeps its former content when
// parsing fails. The name and body are needed only during the call, because the tree holds copies
// of its texts.
bool Parse(std::string_view name, std::string_view body, std::vector<Node> &out,
           std::string &error) {
  std::vector<Token> tokens;
  Lexer lexer(name, body);
  if (!lexer.Run(tokens, error)) {
    return false;
  }
  Parser parser(name, body, std::move(tokens));
  std::vector<Node> nodes;
  if (!parser.Run(nodes, error)) {
    return false;
  }
  out = std::move(nodes);
  return true;
}

} // namespace kiv::compose::tmpl
