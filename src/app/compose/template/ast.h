#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::compose::tmpl {

/// One expression of an action: a field path, the root ".", a quoted text or a function call.
struct Expr {
  enum class Type { Field, Root, Text, Call };
  Type type = Type::Root;
  std::vector<std::string> path; // Field: the keys after the root
  std::string text;              // Text: the literal; Call: the function name
  std::vector<Expr> args;        // Call: the arguments
  std::string source;            // the expression as written, for messages
  int line = 1;
  int col = 1;
};

struct Node;

/// One `if` or `else if` branch with its condition and body.
struct Branch {
  Expr condition;
  std::vector<Node> body;
};

/// A piece of a parsed template: copied text, an action writing a value, or a conditional.
struct Node {
  enum class Type { Text, Action, If };
  Type type = Type::Text;
  std::string text;             // Text
  Expr expr;                    // Action
  std::vector<Branch> branches; // If: the `if` and every `else if`
  std::vector<Node> elseBody;   // If: the `else` part (empty when absent)
};

/// Parses a template body; false with an error naming the template and line on failure.
bool Parse(std::string_view name, std::string_view body, std::vector<Node> &out,
           std::string &error);

} // namespace kiv::compose::tmpl
