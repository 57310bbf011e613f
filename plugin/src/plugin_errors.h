// Result codes that only the plug-in answers.
#pragma once

namespace plugin {

// The control's page is not on the installation's allow-list of page origins (or the host
// named no page): nothing runs.
inline constexpr int kRefusedPage = -4010;
// A signing or selecting call arrived while another one was still running (a page script
// calling back from under an open chooser or PIN dialog): nothing changes.
inline constexpr int kRefusedNested = -4011;

}  // namespace plugin
