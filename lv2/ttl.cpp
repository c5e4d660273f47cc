/*
 * Renders Turtle text in memory and returns it as strings; nothing here touches the disk. For one
 * module library, the port layout is computed first, then an optional file parameter, the
 * plug-in's own properties and its ports are streamed in that order. The plug-in's description is
 * a single running statement, so separators matter: the header lines end in semicolons and the
 * last port supplies the full stop. The manifest is built separately from names alone and refers
 * to the plug-ins by the same URIs.
 */
#include "ttl.h"

#include <cstdio>
#include <sstream>

#include "port_layout.h"

namespace lv2bridge {

namespace {

// Turtle needs a prefix declared before its first use, so a term from a further vocabulary needs
// its line here too. The manifest does not use this block; it declares its own two prefixes.
const char* const kPrefixes =
    "@prefix atom:   <http://lv2plug.in/ns/ext/atom#> .\n"
    "@prefix bufsz:  <http://lv2plug.in/ns/ext/buf-size#> .\n"
    "@prefix doap:   <http://usefulinc.com/ns/doap#> .\n"
    "@prefix lv2:    <http://lv2plug.in/ns/lv2core#> .\n"
    "@prefix opts:   <http://lv2plug.in/ns/ext/options#> .\n"
    "@prefix patch:  <http://lv2plug.in/ns/ext/patch#> .\n"
    "@prefix rdf:    <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
    "@prefix rdfs:   <http://www.w3.org/2000/01/rdf-schema#> .\n"
    "@prefix state:  <http://lv2plug.in/ns/ext/state#> .\n"
    "@prefix time:   <http://lv2plug.in/ns/ext/time#> .\n"
    "@prefix urid:   <http://lv2plug.in/ns/ext/urid#> .\n";

// A Turtle string literal.
std::string literal(const std::string& text) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fall into the control-character branch below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// A decimal that reads back as the same float.
std::string decimal(float v) {
  char buf[32];
  // Nine significant digits are enough to tell any two floats apart; 0.1f gives 0.100000001.
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
  std::string s = buf;
  // Without a point or exponent Turtle would read an integer: 5 becomes 5.0, while 1e+10 stays as
  // it is.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

void writePort(std::ostream& out, const Port& port, size_t index, bool last) {
  out << "  lv2:port [\n";
  switch (port.kind) {
    case PortKind::AudioIn: out << "    a lv2:InputPort , lv2:AudioPort ;\n"; break;
    case PortKind::AudioOut: out << "    a lv2:OutputPort , lv2:AudioPort ;\n"; break;
    case PortKind::ControlIn: out << "    a lv2:InputPort , lv2:ControlPort ;\n"; break;
    case PortKind::AtomIn: out << "    a lv2:InputPort , atom:AtomPort ;\n"; break;
    case PortKind::AtomOut: out << "    a lv2:OutputPort , atom:AtomPort ;\n"; break;
  }
  out << "    lv2:index " << index << " ;\n";
  out << "    lv2:symbol " << literal(port.symbol) << " ;\n";
  // The line is left open on purpose: each optional block below begins with the semicolon that
  // continues it, so a port with no extras still closes cleanly.
  out << "    lv2:name " << literal(port.name);
  if (port.kind == PortKind::AudioIn) {
    // A host may leave it unconnected: it then holds the pin's default.
    out << " ;\n    lv2:portProperty lv2:connectionOptional";
  }
  if (port.kind == PortKind::ControlIn) {
    out << " ;\n    lv2:default " << decimal(port.defaultValue) << " ;\n";
    out << "    lv2:minimum " << decimal(port.minimum) << " ;\n";
    out << "    lv2:maximum " << decimal(port.maximum);
    if (port.integer) {
      out << " ;\n    lv2:portProperty lv2:integer , lv2:enumeration";
      for (const auto& item : port.items)
        out << " ;\n    lv2:scalePoint [ rdfs:label " << literal(host::cp1252ToUtf8(item.label)) << " ; rdf:value "
            << decimal(static_cast<float>(item.value)) << " ]";
    }
  }
  // Hosts that send no events (lv2apply) may leave the atom ports unconnected.
  if (port.kind == PortKind::AtomIn) {
    out << " ;\n    atom:bufferType atom:Sequence ;\n    atom:supports time:Position , patch:Message ;\n"
        << "    lv2:designation lv2:control ;\n    lv2:portProperty lv2:connectionOptional";
  }
  if (port.kind == PortKind::AtomOut) {
    out << " ;\n    atom:bufferType atom:Sequence ;\n    atom:supports patch:Message ;\n"
        << "    lv2:designation lv2:control ;\n    lv2:portProperty lv2:connectionOptional";
  }
  // The bracket closes this port; the full stop after the last one ends the whole plug-in
  // statement.
  out << "\n  ]" << (last ? " .\n" : " ;\n");
}

}  // namespace

std::string pluginTtl(const host::ModuleLibrary& library, const std::string& deliverable) {
  const Layout layout = makeLayout(library);
  const auto& identity = library.identity();
  std::ostringstream out;
  out << "# " << deliverable << ": made from the module library's identity and pin table.\n" << kPrefixes << "\n";
  // Stays empty when there is no file-name pin, and is tested again below to decide whether state
  // and the writable parameter are announced.
  std::string parameter;
  if (layout.fileNamePin >= 0) {
    // The parameter is a subject of its own, so it must be complete before the plug-in's statement
    // opens. The URI is kept so that patch:writable names exactly the same one.
    parameter = fileParameterUri(deliverable, portSymbol(library.hostPin(layout.fileNamePin)->name));
    out << "<" << parameter << ">\n  a lv2:Parameter ;\n  rdfs:label " << literal(layout.fileNameLabel)
        << " ;\n  rdfs:range atom:Path .\n\n";
  }
  out << "<" << pluginUri(deliverable) << ">\n";
  out << "  a lv2:Plugin ;\n";
  // Module text is code page 1252 and Turtle is UTF-8, so conversion comes before escaping: é goes
  // from byte E9 to C3 A9.
  out << "  doap:name " << literal(host::cp1252ToUtf8(identity.name)) << " ;\n";
  out << "  rdfs:label " << literal(deliverable) << " ;\n";
  out << "  rdfs:comment " << literal(host::cp1252ToUtf8(identity.about)) << " ;\n";
  out << "  doap:license <https://spdx.org/licenses/MIT> ;\n";
  out << "  lv2:optionalFeature urid:map , opts:options , bufsz:boundedBlockLength ;\n";
  out << "  opts:supportedOption bufsz:maxBlockLength ;\n";
  if (!parameter.empty()) {
    out << "  lv2:extensionData state:interface ;\n";
    out << "  patch:writable <" << parameter << "> ;\n";
  }
  // A port's lv2:index is its position in the layout, so reordering the layout renumbers the
  // ports.
  for (size_t i = 0; i < layout.ports.size(); ++i) writePort(out, layout.ports[i], i, i + 1 == layout.ports.size());
  return out.str();
}

std::string manifestTtl(const std::vector<std::string>& deliverables, const std::string& binary) {
  std::ostringstream out;
  out << "# The collection's plug-ins: one bridge binary runs every module library beside it.\n"
      << "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
      << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n";
  // Each plug-in gets a complete statement, so an empty list leaves just the header. A bare file
  // name in angle brackets is a relative reference, resolved against the manifest's own location.
  for (const auto& name : deliverables)
    out << "\n<" << pluginUri(name) << ">\n  a lv2:Plugin ;\n  lv2:binary <" << binary << "> ;\n  rdfs:seeAlso <"
        << name << ".ttl> .\n";
  return out.str();
}

}  // namespace lv2bridge
