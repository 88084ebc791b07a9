#pragma once

// Rows are shared out among a team's members in whole groups, so that each
// member's block starts where a SIMD target's group of rows starts.
inline constexpr int ROW_GROUP = 16;

// The first of member `member`'s rows when `rows` rows are shared out in
// whole groups (of `group` rows) among `members`, the earlier members taking
// the larger shares; member `members` gives the end of the last share.
inline int share_start(int rows, int members, int member, int group = ROW_GROUP) {
  const int groups = (rows + group - 1) / group;
  const int base = groups / members, extra = groups % members;
  const int start = member * base + (member < extra ? member : extra);
  return start * group < rows ? start * group : rows;
}
