/*
 * Prints the parts of an HTML page straight to a stream, escaping the caller's text on the way. No
 * open tag is remembered, so the order is the caller's duty: page_begin first, then the sections
 * with their contents, each begin matched by its end, and page_end last. The class names written
 * here are the ones the style sheet above the functions lays out, so the two must change together.
 */
#include "pages/html_page.h"

#include <cmath>

#include "formats/xml_escape.h"

namespace {

// The style sheet: system fonts, boxes for the sections, charts that scale
// to the width, and tables that scroll inside their box rather than widen
// the page.
constexpr const char* STYLE = R"(:root{color-scheme:light}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:#1d232a;background:#f3f4f6}
main{max-width:1120px;margin:0 auto;padding:16px}
header h1{font-size:1.45rem;margin:.2em 0;overflow-wrap:anywhere}
header p,footer{color:#5a6470;overflow-wrap:anywhere;margin:.2em 0}
footer{font-size:.85em;margin:1em 0}
section{background:#fff;border:1px solid #dde1e6;border-radius:8px;padding:12px 16px;margin:14px 0}
h2{font-size:1.15rem;margin:.1em 0 .5em}
dl{display:grid;grid-template-columns:max-content minmax(0,1fr);gap:3px 14px;margin:0}
dt{font-weight:600}
dd{margin:0;overflow-wrap:anywhere;min-width:0}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(min(100%,440px),1fr));gap:14px;align-items:start}
svg{display:block;width:100%;height:auto;max-width:100%}
figure{margin:0;min-width:0}
figcaption{font-size:.9em;color:#5a6470;margin-top:4px}
.table{overflow-x:auto;max-width:100%;margin:8px 0}
table{border-collapse:collapse;font-variant-numeric:tabular-nums;font-size:.92em}
th,td{padding:3px 9px;text-align:right;border-bottom:1px solid #e8eaed;white-space:nowrap}
th{background:#f6f7f9}
th:first-child,td:first-child{text-align:left;white-space:normal;overflow-wrap:anywhere;min-width:6em;max-width:22em}
.wraps th:last-child,.wraps td:last-child{text-align:left;white-space:normal;overflow-wrap:break-word}
.note{color:#5a6470;font-size:.92em;overflow-wrap:anywhere}
@media (max-width:600px){main{padding:8px}section{padding:10px}dl{grid-template-columns:minmax(0,1fr)}dd{margin-bottom:4px}}
@media print{body{background:#fff}main{max-width:none}section{border:0;padding:0;break-inside:avoid}.table{overflow:visible}}
)";

}  // namespace

void page_begin(std::FILE* out, std::string_view title, std::string_view subtitle) {
  // The style sheet goes in through %s, not as part of the format, because its own percent signs
  // (100%) would be read as conversions. The empty data: icon keeps a browser from requesting a
  // favicon.
  std::fprintf(out,
               "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
               "<link rel=\"icon\" href=\"data:,\">\n<title>%s</title>\n<style>\n%s</style>\n</head>\n<body>\n<main>\n",
               escape_xml(title).c_str(), STYLE);
  std::fprintf(out, "<header>\n<h1>%s</h1>\n<p>%s</p>\n</header>\n", escape_xml(title).c_str(),
               escape_xml(subtitle).c_str());
}

void page_end(std::FILE* out, std::string_view footer) {
  std::fprintf(out, "<footer>%s</footer>\n</main>\n</body>\n</html>\n", escape_xml(footer).c_str());
}

void section_begin(std::FILE* out, std::string_view id, std::string_view heading) {
  // The id is escaped as well, since it stands inside a quoted attribute.
  std::fprintf(out, "<section id=\"%s\">\n<h2>%s</h2>\n", escape_xml(id).c_str(), escape_xml(heading).c_str());
}

void section_end(std::FILE* out) { std::fputs("</section>\n", out); }

void note(std::FILE* out, std::string_view text) {
  std::fprintf(out, "<p class=\"note\">%s</p>\n", escape_xml(text).c_str());
}

// Pairs appear in the order given, and a repeated label simply gets a second row.
void fact_list(std::FILE* out, const Facts& facts) {
  std::fputs("<dl>\n", out);
  for (const auto& [label, value] : facts) {
    std::fprintf(out, "<dt>%s</dt><dd>%s</dd>\n", escape_xml(label).c_str(), escape_xml(value).c_str());
  }
  std::fputs("</dl>\n", out);
}

// `rows` needs at least its header row: the body is opened only after row 0, yet closed in every
// case. Rows are not padded, so each should have as many cells as the header.
void table(std::FILE* out, const std::vector<std::vector<std::string>>& rows, LastColumn last_column) {
  std::fputs(last_column == LastColumn::wraps ? "<div class=\"table\"><table class=\"wraps\">\n"
                                              : "<div class=\"table\"><table>\n",
             out);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::fputs(r == 0 ? "<thead><tr>" : "<tr>", out);
    for (const std::string& cell : rows[r]) {
      std::fprintf(out, r == 0 ? "<th>%s</th>" : "<td>%s</td>", escape_xml(cell).c_str());
    }
    // Row 0 closes the head and opens the body that the later rows fall into.
    std::fputs(r == 0 ? "</tr></thead>\n<tbody>\n" : "</tr>\n", out);
  }
  std::fputs("</tbody></table></div>\n", out);
}

// The div is a grid, so whatever is written before charts_end becomes one of its cells, a table
// included.
void charts_begin(std::FILE* out) { std::fputs("<div class=\"charts\">\n", out); }
void charts_end(std::FILE* out) { std::fputs("</div>\n", out); }

std::string fixed(double value, int digits) {
  // Figures with no defined value, such as a share of nothing, arrive here as NaN and show as a
  // dash. An infinity is not caught and prints as "inf".
  if (std::isnan(value)) return "-";
  char text[64];
  // fixed(0.81234, 4) gives "0.8123". snprintf cuts a longer result at 63 characters, so a huge
  // value cannot overrun the buffer.
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}
