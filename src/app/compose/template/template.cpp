/*
 * Renders a template body to text against a data root. Render parses the body into nodes, then an
 * Executor walks them: text is copied, an action is evaluated and written through TemplateText,
 * and an if picks one body to walk in turn. The root is either one Value or a TemplateData, whose
 * shared entry stays outside the mapping so that ordinary lookups need no merged copy. An error at
 * any depth is stored with its position and passed up as false, which ends the rendering. Output
 * is handed to the caller only after the whole walk succeeds.
 */
#include "app/compose/template/template.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "app/compose/template/ast.h"
#include "app/compose/template/functions.h"

namespace kiv::compose {
namespace {

using tmpl::Expr;
using tmpl::Node;

// Shortest decimal form; exponent form when the decimal exponent is below -4 or at least 6.
std::string FloatText(double d) {
  if (std::isnan(d)) {
    return "NaN";
  }
  if (std::isinf(d)) {
    return d > 0 ? "+Inf" : "-Inf";
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // to_chars writes no terminating zero, so atoi must read from the string and not from buf. For
  // 1234567 the text is "1.234567e+06", the exponent is 6 and this form is returned; for 0.5 it is
  // "5e-01", and the fixed form "0.5" is made below.
  int exponent = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exponent < -4 || exponent >= 6) {
    return sci;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Runs parsed nodes against a data root that it only points to, so the root must outlive the
// executor.
class Executor {
public:
  Executor(std::string_view name, const Value &root) : name_(name), root_(&root) {}
  Executor(std::string_view name, const TemplateData &data) : name_(name), data_(&data) {}

  // On failure out may already hold the text written before the error; Render therefore passes a
  // local string and drops it.
  bool Run(const std::vector<Node> &nodes, std::string &out, std::string &error) {
    if (!Walk(nodes, out)) {
      error = error_;
      return false;
    }
    return true;
  }

private:
  // Returns false in every case, so that a caller can record the error and stop with a single
  // return statement.
  bool Fail(const Expr &at, const std::string &what) {
    error_ = "template: " + name_ + ":" + std::to_string(at.line) + ":" + std::to_string(at.col) +
             ": executing \"" + name_ + "\" at <" + at.source + ">: " + what;
    return false;
  }

  bool Walk(const std::vector<Node> &nodes, std::string &out) {
    for (const auto &node : nodes) {
      switch (node.type) {
      case Node::Type::Text:
        out += node.text;
        break;
      case Node::Type::Action: {
        Value v;
        if (!Eval(node.expr, v)) {
          return false;
        }
        out += TemplateText(v);
        break;
      }
      case Node::Type::If: {
        // The else body is the default. When it is empty and no condition holds, the walk below
        // writes nothing.
        const std::vector<Node> *chosen = &node.elseBody;
        for (const auto &branch : node.branches) {
          Value condition;
          if (!Eval(branch.condition, condition)) {
            return false;
          }
          // The first true branch wins and the conditions after it are not evaluated, so an error
          // in one of those does not surface.
          if (condition.Truth()) {
            chosen = &branch.body;
            break;
          }
        }
        if (!Walk(*chosen, out)) {
          return false;
        }
        break;
      }
      }
    }
    return true;
  }

  // Computes the value of an expression into out. False means that the error is already recorded,
  // so callers just pass it on.
  bool Eval(const Expr &e, Value &out) {
    switch (e.type) {
    case Expr::Type::Root:
      out = Root();
      return true;
    case Expr::Type::Text:
      out = e.text;
      return true;
    case Expr::Type::Field:
      return Lookup(e, out);
    case Expr::Type::Call:
      return Call(e, out);
    }
    return false;
  }

  // Only `.` alone needs the composed root as one value.
  Value Root() const { return root_ ? *root_ : MergedRoot(*data_); }

  // The value under the first key of a path: the composed root is never built for a lookup.
  const Value *TopEntry(const std::string &key) const {
    if (root_) {
      const Mapping *map = root_->GetMap();
      return map ? map->Find(key) : nullptr;
    }
    // The shared key is compared first, which is what makes it hide an entry of the same name in
    // the mapping. The result points into the caller's data.
    return key == data_->sharedKey ? &data_->shared : data_->values.Find(key);
  }

  bool Lookup(const Expr &e, Value &out) {
    if (e.path.empty()) {
      out = Root();
      return true;
    }
    // Only a single-value root can be something other than a mapping. Testing it here gives an
    // error about the kind instead of one about a missing key.
    if (root_ && !root_->IsMap()) {
      return Fail(e, "cannot look up key \"" + e.path.front() + "\" in a " +
                         std::string(KindName(root_->GetKind())) + " value");
    }
    const Value *current = TopEntry(e.path.front());
    if (current == nullptr) {
      return Fail(e, "map has no entry for key \"" + e.path.front() + "\"");
    }
    // Starts at 1 because TopEntry has already resolved the first key. For the path a, b with a
    // holding the integer 5, GetMap gives nullptr and the error says that "b" cannot be looked up
    // in a int value.
    for (size_t i = 1; i < e.path.size(); ++i) {
      const std::string &key = e.path[i];
      const Mapping *map = current->GetMap();
      if (map == nullptr) {
        return Fail(e, "cannot look up key \"" + key + "\" in a " +
                           std::string(KindName(current->GetKind())) + " value");
      }
      current = map->Find(key);
      if (current == nullptr) {
        return Fail(e, "map has no entry for key \"" + key + "\"");
      }
    }
    // Copies the whole subtree found. A key that is present with a null value succeeds here and is
    // later written as "<no value>"; only an absent key is an error.
    out = *current;
    return true;
  }

  bool Call(const Expr &e, Value &out) {
    const FunctionInfo *f = FindFunction(e.text);
    if (f == nullptr) {
      return Fail(e, "function \"" + e.text + "\" not defined");
    }
    if (f->call == nullptr) { // or: the first true argument, else the last; later ones unevaluated
      // Each argument is evaluated straight into out, so the last one stays there when none is
      // true. Without arguments out keeps what the caller passed in.
      for (size_t i = 0; i < e.args.size(); ++i) {
        if (!Eval(e.args[i], out)) {
          return false;
        }
        if (out.Truth()) {
          return true;
        }
      }
      return true;
    }
    // Ordinary functions get all arguments evaluated from left to right, and the first failing one
    // prevents the call.
    std::vector<Value> args(e.args.size());
    for (size_t i = 0; i < e.args.size(); ++i) {
      if (!Eval(e.args[i], args[i])) {
        return false;
      }
    }
    std::string reason;
    // The function reports only a reason; Fail adds the template name, position and source text of
    // the call.
    if (!f->call(args, out, reason)) {
      return Fail(e, reason);
    }
    return true;
  }

  std::string name_;
  // Exactly one of root_ and data_ is set, depending on the constructor; Root and TopEntry choose
  // by testing root_.
  const Value *root_ = nullptr;
  const TemplateData *data_ = nullptr;
  std::string error_;
};

} // namespace

namespace {

// Inside a list or mapping a null is written as "<nil>", as Go's formatting writes it.
std::string ElementText(const Value &value) {
  return value.IsNull() ? "<nil>" : TemplateText(value);
}

} // namespace

std::string TemplateText(const Value &value) {
  switch (value.GetKind()) {
  case Kind::Null:
    return "<no value>";
  case Kind::Bool:
    return value.AsBool() ? "true" : "false";
  case Kind::Int:
    return std::to_string(value.AsInt());
  case Kind::Uint:
    return std::to_string(value.AsUint());
  case Kind::Float:
    return FloatText(value.AsFloat());
  case Kind::Text:
    return value.AsText();
  case Kind::Seq: {
    std::string out = "[";
    bool first = true;
    for (const auto &item : value.AsList()) {
      out += (first ? "" : " ") + ElementText(item);
      first = false;
    }
    return out + "]";
  }
  case Kind::Map: {
    std::string out = "map[";
    bool first = true;
    // Sorted keys make the text independent of insertion order: b set to 1 and then a set to "x"
    // gives "map[a:x b:1]". Find cannot return nullptr here, since the keys come from the same
    // mapping.
    for (const auto &key : value.AsMap().SortedKeys()) {
      out += (first ? "" : " ") + key + ":" + ElementText(*value.AsMap().Find(key));
      first = false;
    }
    return out + "]";
  }
  }
  return "";
}

namespace {

// Shared body of both ParseTemplate overloads; the type of data selects the Executor constructor.
// On failure ok stays false and text stays empty.
template <typename Data>
RenderResult Render(std::string_view name, std::string_view body, const Data &data) {
  RenderResult result;
  std::vector<Node> nodes;
  if (!tmpl::Parse(name, body, nodes, result.error)) {
    return result;
  }
  std::string text;
  Executor executor(name, data);
  if (!executor.Run(nodes, text, result.error)) {
    return result;
  }
  result.ok = true;
  result.text = std::move(text);
  return result;
}

} // namespace

RenderResult ParseTemplate(std::string_view name, std::string_view body, const Value &root) {
  return Render(name, body, root);
}

RenderResult ParseTemplate(std::string_view name, std::string_view body, const TemplateData &data) {
  return Render(name, body, data);
}

Value MergedRoot(const TemplateData &data) {
  // Works on a copy so that the caller's mapping is unchanged. Set then replaces an entry of the
  // same name in place, or appends the shared one at the end.
  Mapping root = data.values;
  root.Set(std::string(data.sharedKey), data.shared);
  return root;
}

} // namespace kiv::compose
