/*
 * Draws the kit's text fields, code blocks, toggles and word chips over ImGui, and limits how long
 * typed text stays in ImGui's edit state. Text fields and code blocks hand a callable that submits
 * the ImGui edit to one shared routine, which brings the kit's focus and ImGui's active id into
 * line, runs the edit, then holds or wipes the state left behind. ImGui has one such state for all
 * fields, so its ID is compared before a single field's state is wiped. Field ids are hashes known
 * before drawing, which lets a field be forgotten by name alone.
 */
#include "desktop/ui/kit/inputs.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/text.hpp"
#include "desktop/ui/kit/basics.hpp"
#include "desktop/ui/kit/keyboard.hpp"
#include "desktop/ui/kit/sheet.hpp"
#include "desktop/ui/kit/theme.hpp"

namespace tovrel::desktop::ui::kit {
namespace {

// The edits here share this label and differ by the scope pushed before them. The id functions
// hash the same label with the same scope, so both sides must keep using this constant.
constexpr const char* field_label = "##tovrel-field";

template <class T>
void wipe_vector(ImVector<T>& v) {
  // Capacity is used rather than size, because storage past the current size can still hold longer
  // text from before.
  if (v.Data) wipe(v.Data, static_cast<std::size_t>(v.Capacity) * sizeof(T));
}

void wipe_undo(ImGuiInputTextState& s) { wipe(&s.Stb.undostate, sizeof s.Stb.undostate); }

// The vectors are overwritten before ClearFreeMemory gives their storage back, since their bytes
// cannot be reached afterwards. The lengths are then zeroed to match the empty buffers.
void wipe_state(ImGuiInputTextState& s) {
  wipe_vector(s.TextW);
  wipe_vector(s.TextA);
  wipe_vector(s.InitialTextA);
  s.ClearFreeMemory();
  wipe(&s.Stb, sizeof s.Stb);
  s.CurLenA = s.CurLenW = 0;
  s.TextAIsValid = false;
  s.ID = 0;  // the next activation starts afresh, with an empty undo store
}

// A field that just became active shares ImGui's state with the field edited before it:
// what lies past this field's own text is the earlier field's.
void wipe_leftovers(ImGuiInputTextState& s) {
  // Keeps the first `used` elements and overwrites the rest of the capacity. For a text of 5
  // characters `used` is 6 with the terminator, so a capacity of 64 has elements 6 to 63 wiped.
  auto tail = [](auto& v, std::size_t used) {
    using T = std::remove_reference_t<decltype(*v.Data)>;
    if (v.Data && static_cast<std::size_t>(v.Capacity) > used) {
      wipe(v.Data + used, (static_cast<std::size_t>(v.Capacity) - used) * sizeof(T));
    }
  };
  tail(s.TextW, static_cast<std::size_t>(s.CurLenW) + 1);
  tail(s.TextA, static_cast<std::size_t>(s.CurLenA) + 1);
  // InitialTextA has no stored length, so it is measured up to its terminator.
  tail(s.InitialTextA, s.InitialTextA.Data ? std::strlen(s.InitialTextA.Data) + 1 : 0);
  if (s.Stb.undostate.undo_point == 0 && s.Stb.undostate.redo_point == STB_TEXTEDIT_UNDOSTATECOUNT) wipe_undo(s);
}

// ImGui calls this when the length of the text changes. Resizing may move the string's storage, so
// Buf is pointed at it again; without that ImGui would go on writing to the old block. UserData
// must be the string whose data was given to the edit.
int resize_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* str = static_cast<std::string*>(data->UserData);
    str->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = str->data();
  }
  return 0;
}

// Passed to the filter by address, so it must outlive the edit call. The limit counts characters,
// not bytes.
struct SecretLimit {
  WidgetId id;
  int limit;
};

// Returning 1 drops the character, 0 lets it in. With a limit of 10 and 10 characters present, the
// next one typed is dropped. No state for this id means nothing to count, so the character passes.
int limit_secret(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag != ImGuiInputTextFlags_CallbackCharFilter) return 0;
  const auto* lim = static_cast<const SecretLimit*>(data->UserData);
  const ImGuiInputTextState* st = ImGui::GetInputTextState(lim->id);
  return st && st->CurLenW >= lim->limit ? 1 : 0;
}

// Width 0 counts as given, because the test is for zero or more. Single-line edits read the width
// alone; multi-line edits use both measures.
struct FieldLook {
  ImVec2 padding{8, 5};
  bool frameless = false;
  float width = -1;  // -1: the available width
  float height = 0;  // multi-line: the height
};

// Makes `id` the active edit again over the state ImGui kept for it, as a click would but
// without moving its cursor or selection (ImGui's own activation from the keyboard selects
// all): a menu command then acts where the owner left off.
void resume_edit(WidgetId id) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // This has to precede the masks below: ImGui clears the active widget's input claims when the
  // active id is set.
  ImGui::SetActiveID(id, window);
  ImGui::SetFocusID(id, window);
  ImGui::FocusWindow(window);
  // The inputs ImGui's text edit declares when it activates itself.
  g.ActiveIdUsingNavDirMask |= (1 << ImGuiDir_Left) | (1 << ImGuiDir_Right) | (1 << ImGuiDir_Up) | (1 << ImGuiDir_Down);
  g.ActiveIdUsingNavInputMask |= (1 << ImGuiNavInput_Cancel);
  g.ActiveIdUsingKeyInputMask |= (ImU64(1) << ImGuiKey_Home) | (ImU64(1) << ImGuiKey_End) |
                                 (ImU64(1) << ImGuiKey_PageUp) | (ImU64(1) << ImGuiKey_PageDown);
}

// One ImGui text edit under the kit's focus: our focus activates it, its own activation
// gives our focus, and leaving it wipes what ImGui kept.
template <class Edit>
Response field(WidgetId wid, WidgetId scope, bool secret, std::string_view hint, const FieldLook& look, Edit&& edit,
               std::string value) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // Read once before the edit runs, so both checks below decide on the same answer.
  const bool ours = has_focus(wid);
  // Activates the edit in this very frame, as ImGui does for a field reached by its own
  // navigation (which stays off). Not while a menu is open over it: taking the activation
  // back would close the menu in the frame after it opened.
  const bool menu_above = g.OpenPopupStack.Size > g.BeginPopupStack.Size;
  if (ours && g.ActiveId != wid && !menu_above && layer_interactive(current_layer())) {
    // The resume needs ImGui's state to be still this field's, for its cursor and selection live
    // there. Otherwise the edit is activated from the start with the caller's text.
    if (take_menu_resume(wid) && g.InputTextState.ID == wid) resume_edit(wid);
    else g.NavActivateInputId = wid;
  }
  // The kit's focus has moved on while ImGui still edits here. Ending the edit before it is
  // submitted keeps this frame's typing out of it.
  if (!ours && g.ActiveId == wid) {
    ImGui::ClearActiveID();
    if (g.InputTextState.ID == wid) wipe_state(g.InputTextState);
  }
  // The override makes the scope the sole seed of the label's hash, whatever the window's id stack
  // holds. That is what makes ImGui's id equal to `wid`.
  ImGui::PushOverrideID(scope);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, look.padding);
  if (look.frameless) {
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, IM_COL32(0, 0, 0, 0));
  }
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, colour::hint);
  const float w = look.width >= 0 ? look.width : available_width();
  Response r;
  r.id = wid;
  // The callable must leave the text edit as the last submitted item: the rectangle and the
  // activation tests below ask ImGui about the last item.
  const bool changed = edit(ImVec2(w, look.height));
  // The frameless look adds three colours to the hint colour and a border size to the padding,
  // hence 4 and 2. A push added above must be counted here.
  ImGui::PopStyleColor(look.frameless ? 4 : 1);
  ImGui::PopStyleVar(look.frameless ? 2 : 1);
  ImGui::PopID();
  const ImRect rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  if (ImGui::IsItemActivated()) {
    claim_pointer_focus(wid);
    // By now ImGui has loaded this field's text into the shared state, so the lengths that mark
    // where leftovers begin are its own.
    if (g.InputTextState.ID == wid) wipe_leftovers(g.InputTextState);
  } else if (ImGui::IsItemActive() && pointer_pressed() && !press_on_menu_bar()) {
    claim_pointer_focus(wid);
  }
  if (ImGui::IsItemDeactivated()) {
    // A press on the menu bar also ends ImGui's edit. The state is kept in that case, because
    // resume_edit needs it once the menu is done.
    if (has_focus(wid) && press_on_menu_bar()) {
      hold_for_menu(wid);  // the bar's Edit commands still act on this field
    } else if (!held_for_menu(wid)) {
      if (has_focus(wid)) surrender_focus();
      // If another field was activated in this frame, the state already carries that field's ID
      // and must not be wiped here; its own activation clears the leftovers instead.
      if (g.InputTextState.ID == wid && g.ActiveId != wid) wipe_state(g.InputTextState);
    }
  }
  register_text_field(wid, rect, secret);
  auto last = frame_response(wid);
  // The whole response is replaced, so `changed` has to be set after this. Without a response for
  // this frame, the id and `changed` are what the caller gets.
  if (last) r = *last;
  r.changed = changed;
  AccessNode& n = describe(r, Role::TextField, hint);
  // The value was copied before the edit ran, so it is the text as it stood at the start of this
  // call. A secret field leaves it out of the node.
  if (!secret) n.value = std::move(value);
  if (r.gained_focus) scroll_to(rect);
  return r;
}

Response single_line(std::string& str, std::string_view id, std::string_view hint, bool mono) {
  const WidgetId scope = id_of(id);
  const WidgetId wid = text_field_id(id);
  // The hint is a view and may lack a terminator, which ImGui's C string parameter needs.
  const std::string hint_z(hint);
  ImFont* font = font_for(400, mono);
  const float size = mono ? 12.0f : 13.0f;
  Response r = field(wid, scope, false, hint, FieldLook{}, [&](ImVec2 sz) {
    ImGui::PushFont(font);
    // The scale turns the font's own size into the wanted one: a font of size 26 shown at 13 is
    // scaled by 0.5. It is set back to 1 so that later text in the window keeps its size.
    ImGui::SetWindowFontScale(size / font->FontSize);
    ImGui::SetNextItemWidth(sz.x);
    // The buffer size counts the terminator, hence the added one. Longer text goes through
    // resize_string, which enlarges the string first.
    const bool c = ImGui::InputTextWithHint(field_label, hint_z.c_str(), str.data(), str.capacity() + 1,
                                            ImGuiInputTextFlags_CallbackResize, resize_string, &str);
    ImGui::SetWindowFontScale(1);
    ImGui::PopFont();
    return c;
  }, str);
  claim_first_field(r);
  return r;
}

}  // namespace

// Repeats the hash ImGui makes inside field(), so focus and state can be checked before the edit
// is drawn.
WidgetId text_field_id(std::string_view id) { return ImHashStr(field_label, 0, id_of(id)); }

// The extra prefix gives a secret field an id apart from that of a text field with the same name.
WidgetId secret_field_id(std::string_view name) { return ImHashStr(field_label, 0, id_with(id_of("tovrel-secret-field"), name)); }

Response text_input(std::string& str, std::string_view id, std::string_view hint) { return single_line(str, id, hint, false); }

Response mono_input(std::string& str, std::string_view id, std::string_view hint) { return single_line(str, id, hint, true); }

Response text_area(std::string& str, std::string_view id, std::string_view hint, unsigned rows) {
  const WidgetId scope = id_of(id);
  const WidgetId wid = text_field_id(id);
  const float line = ImGui::GetTextLineHeight();
  FieldLook look;
  // The 10 is the padding of 5 above and below. With a line height of 13, 4 rows give 62; 0 rows
  // are treated as 1.
  look.height = line * static_cast<float>(std::max(rows, 1u)) + 10;
  return field(wid, scope, false, hint, look, [&](ImVec2 sz) {
    const bool c = ImGui::InputTextMultiline(field_label, str.data(), str.capacity() + 1, sz,
                                             ImGuiInputTextFlags_CallbackResize, resize_string, &str);
    // The multi-line edit takes no hint, so it is painted here at the padding offset, where the
    // first character would stand. It goes as soon as the field is active.
    if (str.empty() && !ImGui::IsItemActive() && !hint.empty()) {
      const ImVec2 p = ImGui::GetItemRectMin();
      galley(text(hint, Type::Body)).paint(ImGui::GetWindowDrawList(), ImVec2(p.x + 8, p.y + 5), colour::hint);
    }
    return c;
  }, str);
}

Response search_field(std::string& str, std::string_view id, std::string_view hint) {
  const ImVec2 p = ImGui::GetCursorScreenPos();
  const float w = available_width();
  const ImRect bg(p, ImVec2(p.x + w, p.y + 28));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(bg.Min, bg.Max, ImGui::GetColorU32(rgb(0xF0F0F3)), 7);
  const float cy = bg.GetCenter().y;
  // The icon spans 8.5 to 21.5 from the left edge, and the edit starts at 24. The background is
  // drawn first so that both lie on top of it.
  paint_icon(dl, ImRect(p.x + 15 - 6.5f, cy - 6.5f, p.x + 15 + 6.5f, cy + 6.5f), Icon::Search, ImGui::GetColorU32(colour::hint));
  const WidgetId scope = id_of(id);
  const WidgetId wid = text_field_id(id);
  const std::string hint_z(hint);
  // Escape empties a search that has a query, and leaves the field once it is empty.
  if (has_focus(wid) && !str.empty()) {
    if (consume_key(Key::Escape, no_mods)) {
      str.clear();
      ImGuiContext& g = *ImGui::GetCurrentContext();
      // An active edit works on its own copy of the text and would write the old query back, so
      // the edit is ended and its state wiped along with the string. With the focus still here,
      // field() can start it again empty.
      if (g.ActiveId == wid) ImGui::ClearActiveID();
      if (g.InputTextState.ID == wid) wipe_state(g.InputTextState);
    }
    if (!str.empty()) escape_clears(wid);
  }
  ImGui::SetCursorScreenPos(ImVec2(p.x + 24, p.y + 1));
  FieldLook look;
  look.padding = ImVec2(2, 6);
  look.frameless = true;
  // The edit ends 4 short of the right edge: 24 before it and 4 after make 28. The minimum of 1
  // matters because field() takes a negative width as the available width.
  look.width = std::max(w - 28, 1.0f);
  Response r = field(wid, scope, false, hint, look, [&](ImVec2 sz) {
    ImGui::SetNextItemWidth(sz.x);
    return ImGui::InputTextWithHint(field_label, hint_z.c_str(), str.data(), str.capacity() + 1,
                                    ImGuiInputTextFlags_CallbackResize, resize_string, &str);
  }, str);
  // Going back and reserving the full 28 makes the layout continue below the painted background,
  // not below the smaller edit.
  ImGui::SetCursorScreenPos(p);
  ImGui::Dummy(ImVec2(w, 28));
  if (r.has_focus) focus_ring_outside(bg, 7);
  return r;
}

Response code_block(std::string_view str, unsigned rows, bool secret) {
  // A read-only edit over a copy: selectable and copyable, never changed.
  std::string copy(str);
  const WidgetId scope = auto_id();
  const WidgetId wid = ImHashStr(field_label, 0, scope);
  ImFont* font = font_for(400, true);
  FieldLook look;
  look.padding = ImVec2(10, 8);
  // A row is 14.4 high and the 16 is the padding of 8 above and below, so 3 rows give 59.2.
  look.height = 12.0f * 1.2f * static_cast<float>(std::max(rows, 1u)) + 16;
  ImGui::PushStyleColor(ImGuiCol_FrameBg, rgb(0xF6F6F8));
  ImGui::PushStyleColor(ImGuiCol_Border, rgb(0xE8E8EC));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 8);
  Response r = field(wid, scope, false, "", look, [&](ImVec2 sz) {
    ImGui::PushFont(font);
    const bool c = ImGui::InputTextMultiline(field_label, copy.data(), copy.size() + 1, sz, ImGuiInputTextFlags_ReadOnly);
    ImGui::PopFont();
    return c;
  }, secret ? std::string() : copy);
  ImGui::PopStyleVar();
  ImGui::PopStyleColor(2);
  r.changed = false;
  if (r.has_focus) focus_ring_outside(r.rect, 8);
  // The copy is overwritten after its last use by the edit, just before its storage is released.
  // The caller's text is untouched.
  if (secret) tovrel::wipe(copy.data(), copy.size());
  return r;
}

namespace {

// The words of one command line, split at blanks outside single and double quotes.
std::vector<std::string_view> shell_words(std::string_view line) {
  std::vector<std::string_view> words;
  char quote = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= line.size(); ++i) {
    // A blank is assumed one step past the end, so the last word is closed by the same branch as
    // the others.
    const char c = i < line.size() ? line[i] : ' ';
    if (quote != 0) {
      if (c == quote) quote = 0;
      else if (c == '\\' && quote == '"') ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\') {
      // The character after the backslash is skipped, so an escaped blank does not split. A
      // backslash at the very end skips the closing blank too, and the word is added after the
      // loop.
      ++i;
    } else if (c == ' ') {
      // In a run of blanks `i` equals `start`, so no empty words are made.
      if (i > start) words.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < line.size()) words.push_back(line.substr(start));  // an unclosed quote keeps its rest
  return words;
}

}  // namespace

std::string wrap_commands(std::string_view commands, std::size_t columns) {
  constexpr std::string_view kBreak = " \\", kIndent = "  ";
  std::string out;
  std::size_t from = 0;
  // The condition allows `from` to equal the size, so a trailing newline still gets its empty last
  // line. The exit is the break below.
  while (from <= commands.size()) {
    const std::size_t end = std::min(commands.find('\n', from), commands.size());
    const auto words = shell_words(commands.substr(from, end - from));
    std::string line;
    for (const auto& word : words) {
      // The room for the break mark is counted for each word, even the last. With 20 columns,
      // `tool --first alpha --second` stays on one row up to `alpha` (12+1+5+2 = 20); `--second`
      // would make 29, so it goes to an indented row. A word wider than the columns is never cut.
      if (!line.empty() && line.size() + 1 + word.size() + kBreak.size() > columns) {
        out.append(line).append(kBreak).push_back('\n');
        line.assign(kIndent);
      } else if (!line.empty()) {
        line.push_back(' ');
      }
      line.append(word);
    }
    out.append(line);
    if (end >= commands.size()) break;
    out.push_back('\n');
    from = end + 1;
  }
  return out;
}

Response command_block(std::string_view commands) {
  ImGui::PushFont(font_for(400, true));
  const float glyph = ImGui::CalcTextSize("M").x;
  ImGui::PopFont();
  // The block's padding and the edit's own inner margins.
  const float room = ImGui::GetContentRegionAvail().x - 2 * 10 - 2 * ImGui::GetStyle().FramePadding.x - 4;
  // One glyph's width serves for all because the font is monospaced: a room of 400 and a glyph of
  // 7 give 57 columns. At least 20 are used however narrow the room.
  const auto columns = static_cast<std::size_t>(std::max(20.0f, std::floor(room / std::max(glyph, 1.0f))));
  const std::string wrapped = wrap_commands(commands, columns);
  const auto rows = static_cast<unsigned>(std::ranges::count(wrapped, '\n') + 1);
  return code_block(wrapped, rows);
}

void word_chips(std::string_view str) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < str.size();) {
    while (i < str.size()) {
      const auto d = tovrel::text::decode_utf8(str, i);
      if (!tovrel::text::is_white_space(d.code_point)) break;
      i += d.length;
    }
    std::size_t j = i;
    while (j < str.size()) {
      const auto d = tovrel::text::decode_utf8(str, j);
      if (tovrel::text::is_white_space(d.code_point)) break;
      j += d.length;
    }
    // After trailing white space both indexes are at the end, and no empty word is added.
    if (j > i) words.emplace_back(str.substr(i, j - i));
    i = j;
  }
  // Three chips go in a row, so 7 words make rows of 3, 3 and 1.
  for (std::size_t row = 0; row < words.size(); row += 3) {
    const std::size_t n = std::min<std::size_t>(3, words.size() - row);
    std::vector<Galley> gs;
    float row_w = 0, tallest = 0;
    std::string label_text;
    for (std::size_t k = 0; k < n; ++k) {
      gs.push_back(galley(text(words[row + k], Type::Heading).weighted(650).color(colour::text)));
      row_w += gs.back().width() + 28;
      tallest = std::max(tallest, gs.back().height());
      if (!label_text.empty()) label_text += ' ';
      label_text += words[row + k];
    }
    // Each chip is its text plus 28, with gaps of 8 between chips. Texts of 40, 50 and 60 give 150
    // + 84 + 16 = 250, which is then centred in the row.
    row_w += 8 * static_cast<float>(n - 1);
    const float h = tallest + 14;
    const Response r = allocate(ImVec2(available_width(), h), Sense::Hover);
    // The row is described as one label with its words joined by blanks, not chip by chip.
    describe(r, Role::Label, label_text);
    if (r.visible) {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      float x = r.rect.GetCenter().x - row_w / 2;
      for (const Galley& gl : gs) {
        const float cw = gl.width() + 28;
        const ImRect chip(x, r.rect.Min.y, x + cw, r.rect.Max.y);
        dl->AddRectFilled(chip.Min, chip.Max, ImGui::GetColorU32(rgb(0xFAFAFB)), 8);
        dl->AddRect(chip.Min, chip.Max, ImGui::GetColorU32(rgb(0xD2D2D8)), 8, 0, 0.5f);
        gl.paint(dl, ImVec2(chip.GetCenter().x - gl.width() / 2, chip.GetCenter().y - gl.height() / 2), colour::text);
        x += cw + 8;
      }
    }
    space(4);
  }
}

Response disclosure(bool& open, std::string_view str) {
  const Galley g = galley(text(str, Type::Body).weighted(560));
  Response r = allocate(ImVec2(g.width() + 22, 24), Sense::Click);
  // The flip comes before the description and the chevron, so both show the new state in the same
  // frame.
  if (r.clicked) {
    open = !open;
    r.changed = true;
  }
  AccessNode& n = describe(r, Role::Disclosure, str);
  n.expanded = open;
  if (r.gained_focus) scroll_to(r.rect);
  if (!r.visible) return r;
  ImDrawList* dl = ImGui::GetWindowDrawList();
  // Hover and focus marks reach 4 past each side, while the area that takes the click stays as
  // allocated.
  const ImRect wide(r.rect.Min.x - 4, r.rect.Min.y, r.rect.Max.x + 4, r.rect.Max.y);
  if (r.hovered) dl->AddRectFilled(wide.Min, wide.Max, ImGui::GetColorU32(rgb(0xF0F0F3)), 6);
  if (r.has_focus) focus_ring_outside(wide, 6);
  const float cy = r.rect.GetCenter().y;
  paint_icon(dl, ImRect(r.rect.Min.x + 1, cy - 5, r.rect.Min.x + 11, cy + 5), open ? Icon::ChevronDown : Icon::ChevronRight,
             ImGui::GetColorU32(colour::secondary));
  g.paint(dl, ImVec2(r.rect.Min.x + 18, cy - g.height() / 2), colour::text);
  return r;
}

Response toggle(bool& on, std::string_view str) {
  Response r = allocate(ImVec2(32, 18), Sense::Click);
  if (r.clicked) {
    on = !on;
    r.changed = true;
  }
  AccessNode& n = describe(r, Role::Toggle, str);
  n.selected = on;
  if (r.gained_focus) scroll_to(r.rect);
  if (!r.visible) return r;
  // The knob eases towards its side over the toolkit's animation time.
  const WidgetId anim = id_with(r.id, "tovrel-toggle-t");
  // With nothing stored yet the knob starts at its side, so a toggle that first appears switched
  // on does not slide.
  float t = memory_get<float>(anim).value_or(on ? 1.0f : 0.0f);
  // A full slide takes 0.083 seconds: at 60 frames a second the step is about 0.2, or five frames.
  const float step = ImGui::GetIO().DeltaTime / 0.083f;
  const float goal = on ? 1.0f : 0.0f;
  // Clamping makes `t` land exactly on the goal, which the comparison below relies on to stop
  // asking for repaints.
  t = goal > t ? std::min(goal, t + step) : std::max(goal, t - step);
  memory_set(anim, t);
  if (t != goal) request_repaint();
  const ImVec4 off = ImGui::ColorConvertU32ToFloat4(rgb(0xD8D8DE)), onc = ImGui::ColorConvertU32ToFloat4(colour::accent);
  ImVec4 mix(off.x + (onc.x - off.x) * t, off.y + (onc.y - off.y) * t, off.z + (onc.z - off.z) * t, 1);
  ImU32 track = ImGui::ColorConvertFloat4ToU32(mix);
  if (!r.enabled) track = scaled(track, 0.5f);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(track), 9);
  const float radius = r.rect.GetHeight() / 2 - 2;
  // The radius is 7 at this height, so the centre moves from 9 inside the left edge to 9 inside
  // the right.
  const float cx = (r.rect.Min.x + radius + 2) * (1 - t) + (r.rect.Max.x - radius - 2) * t;
  const float cy = r.rect.GetCenter().y;
  dl->AddCircleFilled(ImVec2(cx, cy + 0.5f), radius + 0.5f, ImGui::GetColorU32(IM_COL32(0, 0, 0, 28)));
  dl->AddCircleFilled(ImVec2(cx, cy), radius, ImGui::GetColorU32(colour::white));
  if (r.has_focus) focus_ring_outside(r.rect, 9);
  return r;
}

// `on` is taken by value, so a click changes nothing here; the caller acts on the response.
Response plain_icon_toggle(Icon icon, std::string_view str, bool on) {
  Response r = allocate(ImVec2(28, 28), Sense::Click);
  AccessNode& n = describe(r, Role::Button, str);
  if (on) n.selected = true;
  if (r.gained_focus) scroll_to(r.rect);
  if (r.visible) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (on) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(IM_COL32(0, 0, 0, 23)), 6);
    else if (r.pressed) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(rgb(0xDEDEE3)), 6);
    else if (r.hovered) dl->AddRectFilled(r.rect.Min, r.rect.Max, ImGui::GetColorU32(rgb(0xEBEBED)), 6);
    if (r.has_focus) focus_ring_inside(r.rect, 6);
    ImRect inner = r.rect;
    // Shrinking by 6 on each side leaves a 16 by 16 icon in the 28 by 28 button.
    inner.Expand(-6);
    const ImU32 ink = !r.enabled ? with_alpha(colour::secondary, 115) : on ? colour::text : colour::secondary;
    paint_icon(dl, inner, icon, ImGui::GetColorU32(ink));
  }
  // The fixed format keeps a percent sign in the text from being read as a format, and the string
  // supplies the terminator.
  if (r.hovered) set_tooltip("%s", std::string(str).c_str());
  return r;
}

void presize(SecretBytes& buffer, std::size_t capacity) {
  // A buffer that already has this size keeps its text. With a different size the text is lost, so
  // the size has to be settled before editing.
  if (buffer.size() == capacity) return;
  buffer = SecretBytes::zeroed(capacity);  // the old buffer wipes itself
}

std::string_view secret_field_text(const SecretBytes& buffer) {
  const auto v = buffer.view();
  // The text ends at the first zero byte, or at the buffer's end if there is none: `abc` in 64
  // bytes gives 3. The view points into the buffer and lasts no longer than its contents.
  return v.substr(0, std::min(v.find('\0'), v.size()));
}

Response secure_input(SecretBytes& buffer, std::string_view name, std::string_view hint) {
  if (buffer.size() == 0) presize(buffer);
  const WidgetId scope = id_with(id_of("tovrel-secret-field"), name);
  const WidgetId wid = secret_field_id(name);
  const std::string hint_z(hint);
  // A character can take four bytes in UTF-8, so the limit is a quarter of the buffer size: 256
  // bytes allow 64 characters.
  SecretLimit limit{wid, static_cast<int>(buffer.size() / 4)};
  Response r = field(wid, scope, true, hint, FieldLook{}, [&](ImVec2 sz) {
    ImGui::SetNextItemWidth(sz.x);
    // The edit works on the caller's buffer with no resize callback, so the buffer is not
    // reallocated while typing.
    return ImGui::InputTextWithHint(
        field_label, hint_z.c_str(), reinterpret_cast<char*>(buffer.data()), buffer.size(),
        ImGuiInputTextFlags_Password | ImGuiInputTextFlags_NoUndoRedo | ImGuiInputTextFlags_CallbackCharFilter,
        limit_secret, &limit);
  }, std::string());
  claim_first_field(r);
  return r;
}

Response secret_area(SecretBytes& buffer, std::string_view name, std::string_view hint, ImVec2 size,
                     std::size_t max_chars, bool masked) {
  if (buffer.size() == 0) presize(buffer);
  const WidgetId scope = id_with(id_of("tovrel-secret-field"), name);
  const WidgetId wid = secret_field_id(name);
  // The limit is the smaller of the caller's maximum and the buffer size less one byte for the
  // terminator.
  SecretLimit limit{wid, static_cast<int>(std::min(max_chars, buffer.size() - 1))};
  ImFont* font = font_for(400, true);
  FieldLook look;
  look.padding = ImVec2(9, 7);
  look.width = size.x;
  look.height = size.y;
  Response r = field(wid, scope, true, hint, look, [&](ImVec2 sz) {
    ImGui::PushFont(font);
    ImGui::SetWindowFontScale(12.0f / font->FontSize);
    // Masking paints the text in fully transparent ink; what is typed and stored is the same
    // either way.
    if (masked) ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));
    const bool c = ImGui::InputTextMultiline(
        field_label, reinterpret_cast<char*>(buffer.data()), buffer.size(), sz,
        ImGuiInputTextFlags_NoUndoRedo | ImGuiInputTextFlags_CallbackCharFilter, limit_secret, &limit);
    if (masked) ImGui::PopStyleColor();
    ImGui::SetWindowFontScale(1);
    ImGui::PopFont();
    if (secret_field_text(buffer).empty() && !ImGui::IsItemActive() && !hint.empty()) {
      const ImVec2 p = ImGui::GetItemRectMin();
      galley(text(hint, Type::Plain).sized(12)).paint(ImGui::GetWindowDrawList(), ImVec2(p.x + 9, p.y + 7), colour::hint);
    }
    return c;
  }, std::string());
  return r;
}

// All the holds on the field are dropped: left with the focus, it would be activated again when
// next drawn, and as a menu target it could still be resumed. The caller's string is not changed.
void forget_text_field(std::string_view id) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const WidgetId wid = text_field_id(id);
  if (g.ActiveId == wid) ImGui::ClearActiveID();
  if (has_focus(wid)) surrender_focus();
  release_menu_target(wid);
  if (g.InputTextState.ID == wid) wipe_state(g.InputTextState);
}

void forget_secret_field(std::string_view name) {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  const WidgetId wid = secret_field_id(name);
  if (g.ActiveId == wid) ImGui::ClearActiveID();
  if (has_focus(wid)) surrender_focus();
  release_menu_target(wid);
  // The ID check spares another field that has taken over the state. The caller's buffer is left
  // as it is.
  if (g.InputTextState.ID == wid) wipe_state(g.InputTextState);
}

void wipe_text_state() {
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // A wiped state has ID 0, which would equal an active id of 0, so that case is ruled out first.
  if (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) ImGui::ClearActiveID();
  // This must come before the wipe, which sets the ID to 0 and so loses which field it was.
  release_menu_target(g.InputTextState.ID);
  wipe_state(g.InputTextState);
}

}  // namespace tovrel::desktop::ui::kit
