#pragma once

// The frame of the tool's HTML pages (report, and any page that shows runs):
// one self-contained document with its CSS inline, no script and no link to
// anything outside it, laid out for a laptop, a phone and print. The parts
// are free functions that write to a stream, in the order of the page.
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The doctype, the head with the style sheet, and the page's header: its
// title and a line under it (both plain text, escaped here).
void page_begin(std::FILE* out, std::string_view title, std::string_view subtitle);
// The footer and the closing tags.
void page_end(std::FILE* out, std::string_view footer);

// A section of the page with its heading; `id` is a plain word.
void section_begin(std::FILE* out, std::string_view id, std::string_view heading);
void section_end(std::FILE* out);

// A paragraph of plain text in the muted style of a note.
void note(std::FILE* out, std::string_view text);

// Labels and values as a definition list (plain text).
using Facts = std::vector<std::pair<std::string, std::string>>;
void fact_list(std::FILE* out, const Facts& facts);

// A table of plain-text cells, the first row its header; the first column
// is read as the row's name. Wide tables scroll inside their box. A long
// last column (a description of the row) may be let wrap.
enum class LastColumn { one_line, wraps };
void table(std::FILE* out, const std::vector<std::vector<std::string>>& rows,
           LastColumn last_column = LastColumn::one_line);

// A grid that puts the charts written between these side by side where the
// page is wide enough.
void charts_begin(std::FILE* out);
void charts_end(std::FILE* out);

// "0.8123" (digits after the point), "-" for NaN.
std::string fixed(double value, int digits);
