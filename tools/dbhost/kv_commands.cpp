#include <cstdio>
#include <string>
#include <vector>

#include "models/database/database.h"
#include "models/database/kv/connection.h"
#include "models/database/manager.h"
#include "platform/zudedoder/text_util.h"
#include "tools/dbhost/cli.h"
#include "tools/dbhost/command_support.h"
#include "tools/dbhost/commands.h"

// The key-value commands, on databases whose type is of the key-value kind.
//
// Keys and values are byte strings. On the command line they are taken as they stand, or as hex
// digits with --hex; a VALUE of "-" is read from standard input, every byte of it. Output: `get`
// writes the value's bytes and nothing else (no newline), so that `get > file` gives back what
// `set KEY - < file` stored; `scan` writes one name a line. With --hex, names and values are
// written as hex digits (a line each). --format json writes one JSON document; text that is not
// UTF-8 cannot be a JSON string, so such a key or value fails unless --hex is given.

namespace dbhost {

namespace {

using database::Database;
namespace kv = database::kv;

std::string to_hex(const std::string& bytes) {
  std::string out;
  plinth::append_hex(out, bytes.data(), bytes.size());
  return out;
}

bool from_hex(const std::string& text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

bool valid_utf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    unsigned int cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size()) return false;
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// A JSON string of UTF-8 text.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

struct Kv_Request {
  std::string name;
  std::string op;
  std::vector<std::string> operands;
  bool hex = false;
  bool json = false;
  long long ttl = 0;
};

bool write_out(const std::string& bytes) {
  return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

// The printable form of a key or value: its bytes, hex digits, or a JSON string. False when JSON
// is asked for text that is not UTF-8.
// A name as one line of scan's text form: a backslash and the bytes that would break or hide
// the line (control characters, DEL) as escapes (\\, \n, \t, \r, \xNN); everything else as it is.
std::string line_of(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      plinth::append_hex(out, &c, 1);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool shown(const Kv_Request& req, const std::string& bytes, std::string& out) {
  if (req.json) {
    if (!req.hex && !valid_utf8(bytes)) return false;
    out = json_string(req.hex ? to_hex(bytes) : bytes);
  } else {
    out = req.hex ? to_hex(bytes) : bytes;
  }
  return true;
}

int not_utf8(const std::string& what) {
  return fail(EXIT_FAILED, what + " is not UTF-8 text and cannot be a JSON string; add --hex");
}

int run_kv(const Kv_Request& req) {
  int status = EXIT_OK;
  const Database* db = find_database(req.name, status);
  if (db == nullptr) return status;
  if (db->kind() != Database::KIND_KEY_VALUE) {
    return fail(EXIT_FAILED,
                "database '" + req.name + "' is not a key-value database (type " + type_name(db->type()) + ")");
  }
  database::Connection_Ptr handle = database::Manager::instance()->get_connection(req.name);
  kv::Connection* conn = kv::connection_of(handle);
  if (handle.get() == nullptr) return connect_failed(req.name);
  if (conn == nullptr) return fail(EXIT_FAILED, "cannot connect to database '" + req.name + "'");
  auto failed = [&](const std::string& what) {
    const char* why = conn->errmsg();
    if (why == nullptr || *why == '\0') return fail(EXIT_FAILED, what + " on database '" + req.name + "' failed");
    return fail_explained(EXIT_FAILED, what + " on database '" + req.name + "' failed: " + why);
  };
  auto no_key = [&](const std::string& key) {
    std::string text = req.hex ? to_hex(key) : key;
    return fail(EXIT_FAILED, "no key '" + text + "' in database '" + req.name + "'");
  };
  if (req.op == "clear") return conn->remove_store() ? EXIT_OK : failed("clear");
  const std::string& key_name = req.operands[0];

  if (req.op == "get") {
    std::string value;
    const kv::Result r = conn->get(conn->make_key(key_name), value);
    if (r == kv::Result::FAILED) return failed("get");
    if (r == kv::Result::NONE) return no_key(key_name);
    std::string v, k;
    if (!shown(req, value, v)) return not_utf8("the value");
    if (req.json) {
      if (!shown(req, key_name, k)) return not_utf8("the key");
      v = "{\"key\": " + k + ", \"value\": " + v + "}\n";
    } else if (req.hex) {
      v += "\n";
    }
    return write_out(v) && std::fflush(stdout) == 0 ? EXIT_OK : fail(EXIT_FAILED, "cannot write the value");
  }
  if (req.op == "set") {
    kv::Key key = conn->make_key(key_name);
    key.expire_seconds(req.ttl);
    if (conn->set(key, req.operands[1]) != kv::Result::OK) return failed("set");
    return EXIT_OK;
  }
  if (req.op == "del") {
    const kv::Result r = conn->del(conn->make_key(key_name));
    if (r == kv::Result::FAILED) return failed("del");
    if (r == kv::Result::NONE) return no_key(key_name);
    return EXIT_OK;
  }
  if (req.op == "ttl") {
    long long seconds = 0;
    const kv::Result r = conn->ttl(conn->make_key(key_name), seconds);
    if (r == kv::Result::FAILED) return failed("ttl");
    if (r == kv::Result::NONE) return no_key(key_name);
    std::printf("%lld\n", seconds);
    return EXIT_OK;
  }
  if (req.op == "incr") {
    long long by = 1, value = 0;
    if (req.operands.size() > 1) parse_integer(req.operands[1], by);
    if (conn->incr(conn->make_key(key_name), by, value) != kv::Result::OK) return failed("incr");
    std::printf("%lld\n", value);
    return EXIT_OK;
  }

  // scan: names shown without the database's prefix, as get and set take them.
  const std::string prefix = conn->add_prefix("");
  kv::Scan_Handle keys = conn->make_scan(kv::Scan_Option(key_name));
  std::string out = req.json ? "[" : "";
  bool first = true;
  for (kv::Key& key : keys) {
    std::string name = key.name().substr(key.name().compare(0, prefix.size(), prefix) == 0 ? prefix.size() : 0);
    std::string text;
    if (!req.json && !req.hex) {
      text = line_of(name);
    } else if (!shown(req, name, text)) {
      return not_utf8("a key");
    }
    if (req.json) {
      out += (first ? "" : ", ") + text;
    } else {
      out += text + "\n";
    }
    first = false;
    if (out.size() > 65536) {
      if (!write_out(out)) return fail(EXIT_FAILED, "cannot write the keys");
      out.clear();
    }
  }
  if (!keys || keys.errnum() != 0) return failed("scan");
  if (req.json) out += "]\n";
  return write_out(out) && std::fflush(stdout) == 0 ? EXIT_OK : fail(EXIT_FAILED, "cannot write the keys");
}

}  // namespace

int cmd_kv(Context& ctx, const std::vector<std::string>& args, std::size_t from) {
  Parsed_Args parsed;
  int early = parse_or_exit("kv", args, from, {{"ttl", 0, true}, {"format", 0, true}, {"hex", 0, false}}, parsed);
  if (early >= 0) return early;
  const std::vector<std::string>& p = parsed.positionals;
  const char* const ops = "get, set, del, scan, ttl, incr or clear";
  if (p.size() < 2) return usage_error("kv", std::string("kv needs a database NAME and a command (") + ops + ")");
  Kv_Request req;
  req.name = p[0];
  req.op = p[1];
  std::size_t want_min, want_max;
  const char* shape;
  if (req.op == "get" || req.op == "del" || req.op == "ttl") {
    want_min = want_max = 3;
    shape = "KEY";
  } else if (req.op == "set") {
    want_min = want_max = 4;
    shape = "KEY VALUE";
  } else if (req.op == "scan") {
    want_min = want_max = 3;
    shape = "PATTERN";
  } else if (req.op == "incr") {
    want_min = 3;
    want_max = 4;
    shape = "KEY [BY]";
  } else if (req.op == "clear") {
    want_min = want_max = 2;
    shape = "nothing more";
  } else {
    return usage_error("kv", "unknown kv command '" + req.op + "' (" + ops + ")");
  }
  if (p.size() < want_min || p.size() > want_max) return usage_error("kv", "kv " + req.op + " takes " + shape);
  req.operands.assign(p.begin() + 2, p.end());
  if (parsed.has("ttl")) {
    if (req.op != "set") return usage_error("kv", "--ttl is for kv set");
    if (!parse_integer(parsed.value("ttl"), req.ttl) || req.ttl <= 0) {
      return usage_error("kv", "--ttl takes a positive number of seconds");
    }
  }
  if (parsed.has("format")) {
    const std::string format = parsed.value("format");
    if (req.op != "get" && req.op != "scan") return usage_error("kv", "--format is for kv get and kv scan");
    if (format != "text" && format != "json") return usage_error("kv", "--format takes text or json");
    req.json = format == "json";
  }
  req.hex = parsed.has("hex");
  if (req.op == "incr" && req.operands.size() > 1) {
    long long by = 0;
    if (!parse_integer(req.operands[1], by)) return usage_error("kv", "kv incr takes a whole number BY");
  }
  // The value from standard input first: "-" names stdin, never the one-byte value "-".
  if (req.op == "set" && req.operands[1] == "-") {
    if (!read_stdin(req.operands[1])) return fail(EXIT_FAILED, "cannot read the value from standard input");
  } else if (req.op == "set" && req.hex && !from_hex(std::string(req.operands[1]), req.operands[1])) {
    return usage_error("kv", "--hex: VALUE is not an even number of hex digits");
  }
  if (req.hex && !req.operands.empty() && !from_hex(std::string(req.operands[0]), req.operands[0])) {
    return usage_error("kv", std::string("--hex: ") + (req.op == "scan" ? "PATTERN" : "KEY") +
                                 " is not an even number of hex digits");
  }

  int status = ctx.start(Open::NAMED, req.name);
  if (status != EXIT_OK) return status;
  return run_kv(req);
}

}  // namespace dbhost
