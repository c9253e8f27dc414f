// Renders template and data pairs with Go's text/template and gopkg.in/yaml.v3, the engines the
// installer's template language and values files are defined by, so the installer's own reading
// can be compared with theirs.
//
// Usage: template_reference CASES RESULTS
// CASES: a JSON array of cases {"data": YAML text, "template": template text}.
// RESULTS (written): a JSON array of results, one a case, in order:
//
//	{"ok": ..., "text": ..., "error": ...,              the reference engines
//	 "keptOk": ..., "keptText": ..., "kept": ...}       the same with the installer's documented
//	                                                    departures; "kept" tells that one applied
//
// The departures the installer keeps on purpose: `eq` of an integer with a float compares their
// values (the reference refuses), and `toInt64` of a float without a 64-bit integer (outside the
// range, NaN or infinity) fails (the reference gives whatever the machine's conversion gives).
package main

import (
	"bytes"
	"encoding/json"
	"fmt"
	"math"
	"os"
	"path"
	"reflect"
	"strconv"
	"strings"
	"text/template"

	"gopkg.in/yaml.v3"
)

type testCase struct {
	Data     string `json:"data"`
	Template string `json:"template"`
}

type result struct {
	Ok       bool   `json:"ok"`
	Text     string `json:"text"`
	Error    string `json:"error"`
	KeptOk   bool   `json:"keptOk"`
	KeptText string `json:"keptText"`
	Kept     bool   `json:"kept"`
}

// The installer's template functions besides the builtin `eq` and `or`.

func registry(specific interface{}, fallback string) string {
	switch v := specific.(type) {
	case nil:
		return fallback + "/"
	case string:
		if v == "" {
			return ""
		}
		if _, err := strconv.ParseBool(v); err == nil {
			return fallback + "/"
		}
		return v + "/"
	}
	return fallback + "/"
}

func defaultValue(value interface{}, fallback interface{}) interface{} {
	if value == nil {
		return fallback
	}
	return value
}

func joinPath(elements ...string) string {
	return path.Join(elements...)
}

// composeEscape prepares outside text for a double-quoted YAML text of a compose file.
func composeEscape(text string) string {
	var b strings.Builder
	for _, c := range []byte(text) {
		switch c {
		case '\\':
			b.WriteString(`\\`)
		case '"':
			b.WriteString(`\"`)
		case '\n':
			b.WriteString(`\n`)
		case '\r':
			b.WriteString(`\r`)
		case '\t':
			b.WriteString(`\t`)
		case '$':
			b.WriteString("$$")
		default:
			b.WriteByte(c)
		}
	}
	return b.String()
}

func functions(kept *bool) template.FuncMap {
	funcs := template.FuncMap{
		"joinPath":      joinPath,
		"registry":      registry,
		"default":       defaultValue,
		"composeEscape": composeEscape,
		"toInt64":       func(f float64) int64 { return int64(f) },
	}
	if kept == nil {
		return funcs
	}
	funcs["toInt64"] = func(f float64) (int64, error) {
		t := math.Trunc(f)
		if !(t >= -9223372036854775808.0 && t < 9223372036854775808.0) {
			*kept = true
			return 0, fmt.Errorf("%v does not fit a 64-bit integer", f)
		}
		return int64(t), nil
	}
	funcs["eq"] = func(a, b reflect.Value) (bool, error) {
		a, b = indirect(a), indirect(b)
		if equal, mixed := integerWithFloat(a, b); mixed {
			*kept = true
			return equal, nil
		}
		return builtinEq(a, b)
	}
	return funcs
}

func indirect(v reflect.Value) reflect.Value {
	if v.Kind() == reflect.Interface {
		if v.IsNil() {
			return reflect.Value{}
		}
		return v.Elem()
	}
	return v
}

func isInteger(v reflect.Value) bool {
	switch v.Kind() {
	case reflect.Int, reflect.Int8, reflect.Int16, reflect.Int32, reflect.Int64,
		reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64:
		return true
	}
	return false
}

func isFloat(v reflect.Value) bool {
	return v.Kind() == reflect.Float32 || v.Kind() == reflect.Float64
}

// integerWithFloat compares an integer with a float by value; mixed tells whether it applied.
func integerWithFloat(a, b reflect.Value) (equal bool, mixed bool) {
	if isFloat(a) && isInteger(b) {
		a, b = b, a
	}
	if !isInteger(a) || !isFloat(b) {
		return false, false
	}
	f := b.Float()
	if math.Trunc(f) != f || !(f >= -9223372036854775808.0 && f < 18446744073709551616.0) {
		return false, true
	}
	switch a.Kind() {
	case reflect.Uint, reflect.Uint8, reflect.Uint16, reflect.Uint32, reflect.Uint64:
		return f >= 0 && uint64(f) == a.Uint(), true
	}
	return f < 9223372036854775808.0 && int64(f) == a.Int(), true
}

// builtinEq asks the builtin `eq` itself, through a template of its own.
func builtinEq(a, b reflect.Value) (bool, error) {
	data := map[string]interface{}{"A": nil, "B": nil}
	if a.IsValid() {
		data["A"] = a.Interface()
	}
	if b.IsValid() {
		data["B"] = b.Interface()
	}
	t := template.Must(template.New("eq").Option("missingkey=error").Parse("{{eq .A .B}}"))
	var out bytes.Buffer
	if err := t.Execute(&out, data); err != nil {
		return false, err
	}
	return out.String() == "true", nil
}

func render(c testCase, kept *bool) (string, error) {
	var root interface{}
	if err := yaml.Unmarshal([]byte(c.Data), &root); err != nil {
		return "", err
	}
	t, err := template.New("compose").Option("missingkey=error").Funcs(functions(kept)).
		Parse(c.Template)
	if err != nil {
		return "", err
	}
	var out bytes.Buffer
	if err := t.Execute(&out, root); err != nil {
		return "", err
	}
	return out.String(), nil
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: template_reference CASES RESULTS")
		os.Exit(2)
	}
	input, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "reading the cases:", err)
		os.Exit(2)
	}
	var cases []testCase
	if err := json.Unmarshal(input, &cases); err != nil {
		fmt.Fprintln(os.Stderr, "reading the cases:", err)
		os.Exit(2)
	}
	results := make([]result, len(cases))
	for i, c := range cases {
		r := &results[i]
		text, err := render(c, nil)
		r.Ok, r.Text = err == nil, text
		if err != nil {
			r.Error = err.Error()
		}
		text, err = render(c, &r.Kept)
		r.KeptOk, r.KeptText = err == nil, text
	}
	var out bytes.Buffer
	encoder := json.NewEncoder(&out)
	encoder.SetEscapeHTML(false)
	if err := encoder.Encode(results); err != nil {
		fmt.Fprintln(os.Stderr, "writing the results:", err)
		os.Exit(2)
	}
	if err := os.WriteFile(os.Args[2], out.Bytes(), 0o644); err != nil {
		fmt.Fprintln(os.Stderr, "writing the results:", err)
		os.Exit(2)
	}
}
