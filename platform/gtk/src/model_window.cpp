// A dialog model drawn as a GTK window: one widget per control of its view, every user action
// fed back to the model, every new view applied to the widgets. Nothing of any dialog's rules
// lives here; what the window shows is what the model's view says.
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "desktop_state.h"

namespace platform {

namespace {

// Dialog units to pixels with the base units of an 8-point dialog font (6 x 13 pixels).
int unitsToPixelsX(int units) { return static_cast<int>(std::lround(units * 1.5)); }
// Horizontal units are a quarter of the 6-pixel base width (1.5) and vertical units an eighth of
// the 13-pixel height (1.625). For example, 100 units wide gives 150 px, and 14 units tall gives
// 22.75, rounded to 23 px.
int unitsToPixelsY(int units) { return static_cast<int>(std::lround(units * 1.625)); }

// Win32 controls are tighter than GTK's defaults; without this the buttons and edits of a
// template would not fit their rectangles.
void installDialogStyle() {
  // The provider is installed on the default screen once per process. Later dialogs reuse it
  // through the velmo-dialog class.
  static bool installed = false;
  if (installed) return;
  installed = true;
  GOwned<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(),
                                  ".velmo-dialog button, .velmo-dialog entry {"
                                  "  min-height: 0; padding-top: 1px; padding-bottom: 1px; }"
                                  ".velmo-dialog { font-size: 9pt; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                            GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Standard words map to themed dialog icons, and empty text falls back to information. Any other
// text is used as an icon name itself, and the returned pointer borrows text, so it must be used
// while text is alive.
const char* iconNameFor(const std::string& text) {
  if (text == "error") return "dialog-error";
  if (text == "warning") return "dialog-warning";
  if (text == "question") return "dialog-question";
  if (text.empty() || text == "information") return "dialog-information";
  return text.c_str();
}

class ModelWindow final : public DialogSession {
 public:
  ModelWindow(GtkDesktopState& desktop, DialogModel& model, std::shared_ptr<DialogCall> call)
      : desktop_(desktop), model_(model), call_(std::move(call)) {}

  void open() {
    // init runs with depth_ raised, so a cancel arriving during it is only recorded. If init
    // already yields a result, the dialog ends without building a window.
    ++depth_;
    model_.init();
    --depth_;
    if (auto result = model_.result()) return end(*result);
    build(model_.view());
    apply(model_.view());
    focusControl(model_.view().focus);
    takeFocusWhenShown(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  // Only records the request. If a model call is running below, settle returns, and the act that
  // finishes that call settles the cancel afterwards.
  void cancel() override {
    cancelAsked_ = true;
    settle();
  }

 private:
  // --- building ---

  void build(const DialogView& view) {
    installDialogStyle();
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_style_context_add_class(gtk_widget_get_style_context(window_), "velmo-dialog");
    // The window is modal, fixed-size, centred and hinted as a dialog. It is kept above others
    // only when the view asks for topmost.
    gtk_window_set_modal(GTK_WINDOW(window_), TRUE);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_keep_above(GTK_WINDOW(window_), view.topmost);
    gtk_widget_set_name(window_, view.name.c_str());
    // Connected through connect so that apply can block these handlers and end can disconnect
    // them.
    connect(window_, "delete-event", G_CALLBACK(onDelete));
    connect(window_, "key-press-event", G_CALLBACK(onKeyPress));

    // A layout, not a fixed: the template's size holds even where a GTK widget wants more room
    // than its rectangle.
    GtkWidget* layout = gtk_layout_new(nullptr, nullptr);
    // Template size in pixels: for example, a 200 x 100 unit template gives 300 x 163 px (162.5
    // rounds up).
    int width = unitsToPixelsX(view.width), height = unitsToPixelsY(view.height);
    gtk_layout_set_size(GTK_LAYOUT(layout), width, height);
    gtk_widget_set_size_request(layout, width, height);
    gtk_container_add(GTK_CONTAINER(window_), layout);
    gtk_widget_show(layout);
    for (const Control& control : view.controls) place(GTK_LAYOUT(layout), control);
  }

  void place(GtkLayout* layout, const Control& control) {
    GtkWidget* widget = makeWidget(control);
    GtkWidget* outer = widget;
    // A list sits inside a scrolled window. Size, position, visibility and sensitivity go on that
    // outer widget, while the name, id and signals stay on the tree.
    if (control.kind == ControlKind::List) {
      outer = gtk_scrolled_window_new(nullptr, nullptr);
      gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(outer), GTK_SHADOW_IN);
      gtk_container_add(GTK_CONTAINER(outer), widget);
    }
    // For example, control id 1001 gets the widget name "control-1001".
    std::string name = "control-" + std::to_string(control.id);
    gtk_widget_set_name(widget, name.c_str());
    gtk_widget_set_size_request(outer, unitsToPixelsX(control.width),
                                unitsToPixelsY(control.height));
    gtk_layout_put(layout, outer, unitsToPixelsX(control.x), unitsToPixelsY(control.y));
    gtk_widget_show_all(outer);
    // A later control with the same id replaces both map entries.
    controls_[control.id] = widget;
    outers_[control.id] = outer;
  }

  GtkWidget* makeWidget(const Control& control) {
    switch (control.kind) {
      case ControlKind::Button: return makeButton(control);
      case ControlKind::Label: return makeLabel();
      case ControlKind::Edit:
      case ControlKind::PasswordEdit: return makeEntry(control);
      case ControlKind::List: return makeList(control);
      case ControlKind::Tab: return makeTabs(control);
      case ControlKind::CheckBox: return makeCheckBox(control);
      case ControlKind::Icon: return makeIcon(control);
    }
    // A kind not handled above gets a bare label, with no id and no signals.
    return gtk_label_new(nullptr);
  }

  static GtkWidget* makeIcon(const Control& control) {
    GtkWidget* image = gtk_image_new();
    // Square icon size from the smaller side, never below 16 px. For example, 20 x 20 units gives
    // min(30, 33) = 30 px.
    int size = std::min(unitsToPixelsX(control.width), unitsToPixelsY(control.height));
    gtk_image_set_pixel_size(GTK_IMAGE(image), std::max(size, 16));
    return image;
  }

  GtkWidget* makeButton(const Control& control) {
    // Created empty; the label comes from the view in applyControl.
    GtkWidget* button = gtk_button_new_with_label("");
    setControlId(button, control.id);
    connect(button, "clicked", G_CALLBACK(onClicked));
    if (control.isDefault) {
      // The default button is what Enter in any entry triggers, since each entry activates the
      // default.
      gtk_widget_set_can_default(button, TRUE);
      gtk_window_set_default(GTK_WINDOW(window_), button);
    }
    return button;
  }

  static GtkWidget* makeLabel() {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_label_set_yalign(GTK_LABEL(label), 0);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    return label;
  }

  GtkWidget* makeEntry(const Control& control) {
    GtkWidget* entry = gtk_entry_new();
    setControlId(entry, control.id);
    // A PasswordEdit hides its characters. width_chars of 1 keeps the entry's natural width from
    // pushing past its rectangle.
    gtk_entry_set_visibility(GTK_ENTRY(entry), control.kind != ControlKind::PasswordEdit);
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
    connect(entry, "changed", G_CALLBACK(onEntryChanged));
    return entry;
  }

  GtkWidget* makeList(const Control& control) {
    GtkWidget* tree = gtk_tree_view_new();
    setControlId(tree, control.id);
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(tree));
    gtk_tree_selection_set_mode(selection, GTK_SELECTION_SINGLE);
    // The selection is tagged with the id too, because its changed handler receives the selection,
    // not the tree.
    setControlId(G_OBJECT(selection), control.id);
    connect(selection, "changed", G_CALLBACK(onSelectionChanged));
    // A double-click or Enter on a row activates the window's default button (see onRowActivated).
    connect(tree, "row-activated", G_CALLBACK(onRowActivated));
    return tree;
  }

  GtkWidget* makeTabs(const Control& control) {
    GtkWidget* notebook = gtk_notebook_new();
    setControlId(notebook, control.id);
    connect(notebook, "switch-page", G_CALLBACK(onSwitchPage));
    return notebook;
  }

  GtkWidget* makeCheckBox(const Control& control) {
    GtkWidget* check = gtk_check_button_new_with_label("");
    setControlId(check, control.id);
    connect(check, "toggled", G_CALLBACK(onToggled));
    return check;
  }

  static void setControlId(gpointer object, int id) {
    // Ids travel as pointer data. An untagged object reads back as 0, the same as a control whose
    // id is 0.
    g_object_set_data(G_OBJECT(object), "velmo-control-id", GINT_TO_POINTER(id));
  }
  static int controlId(gpointer object) {
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(object), "velmo-control-id"));
  }

  void connect(gpointer instance, const char* signal, GCallback callback) {
    // Every handler gets this as its data, which is what the block, unblock and disconnect calls
    // match on. An instance listed twice is blocked and unblocked the same number of times, so the
    // two stay balanced.
    g_signal_connect(instance, signal, callback, this);
    connected_.push_back(G_OBJECT(instance));
  }

  // --- applying a view: with our handlers blocked, so that only the user's actions reach
  // the model ---

  void apply(const DialogView& view) {
    // With handlers blocked, the set_text, set_active and selection calls below do not feed back
    // into the model as if the user had acted.
    for (GObject* instance : connected_)
      g_signal_handlers_block_matched(instance, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    gtk_window_set_title(GTK_WINDOW(window_), view.caption.c_str());
    for (const Control& control : view.controls) applyControl(control);
    for (GObject* instance : connected_)
      g_signal_handlers_unblock_matched(instance, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                        this);
  }

  void applyControl(const Control& control) {
    auto found = controls_.find(control.id);
    // A control that build did not create has no widget and is skipped.
    if (found == controls_.end()) return;
    GtkWidget* widget = found->second;
    GtkWidget* outer = outers_[control.id];
    // Applied to the outer widget, so a list's scroller greys out and hides along with the tree.
    gtk_widget_set_sensitive(outer, control.enabled);
    gtk_widget_set_visible(outer, control.visible);
    switch (control.kind) {
      case ControlKind::Button: return setButtonText(GTK_BUTTON(widget), control.text);
      case ControlKind::CheckBox:
        setButtonText(GTK_BUTTON(widget), control.text);
        // The check mark is only set when the model's value differs from the one applied last, so
        // a user's toggle survives views that repeat the old value.
        if (modelChanged(widget, kAppliedChecked, control.checked))
          gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), control.checked);
        return;
      case ControlKind::Label:
        // Setting the text only when it differs avoids needless relayout when views repeat.
        if (control.text != gtk_label_get_text(GTK_LABEL(widget)))
          gtk_label_set_text(GTK_LABEL(widget), control.text.c_str());
        return;
      case ControlKind::Edit:
      case ControlKind::PasswordEdit: return applyEntryText(GTK_ENTRY(widget), control.text);
      case ControlKind::List: return applyList(GTK_TREE_VIEW(widget), control);
      case ControlKind::Tab: return applyTabs(GTK_NOTEBOOK(widget), control);
      case ControlKind::Icon:
        return gtk_image_set_from_icon_name(GTK_IMAGE(widget), iconNameFor(control.text),
                                            GTK_ICON_SIZE_BUTTON);
    }
  }

  // An edit owns what the user typed, as a Win32 edit does; the view's text replaces it only
  // when the model changed that text, so a model that does not echo each keystroke back
  // does not wipe the user's typing.
  static void applyEntryText(GtkEntry* entry, const std::string& text) {
    // For example, the view says "ab" and that was applied, then the user types "abc". A view
    // still saying "ab" leaves the entry alone. A view saying "" differs from "ab", so the entry
    // is cleared and "" is recorded.
    const char* applied = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kAppliedText));
    if (applied && text == applied) return;
    if (text != gtk_entry_get_text(entry)) gtk_entry_set_text(entry, text.c_str());
    // Replacing the data runs the destroy notify on the old copy, so each recorded text is wiped
    // and freed, whether it is replaced or destroyed with the entry.
    g_object_set_data_full(G_OBJECT(entry), kAppliedText, g_strdup(text.c_str()), wipeAndFree);
  }

  static void wipeAndFree(gpointer text) {
    // Zeroes the string's characters before freeing, since an applied text may be a secret.
    OPENSSL_cleanse(text, strlen(static_cast<char*>(text)));
    g_free(text);
  }

  static constexpr const char* kAppliedText = "velmo-applied-text";
  static constexpr const char* kAppliedSelection = "velmo-applied-selection";
  static constexpr const char* kAppliedChecked = "velmo-applied-checked";

  // Selections and check marks, like typed text, belong to the user until the model changes
  // them: true when value differs from what was last applied (and records it).
  static bool modelChanged(GtkWidget* widget, const char* key, int value) {
    // Stored off by two, so that no data (null) is told from the values -1 and 0.
    gpointer stored = g_object_get_data(G_OBJECT(widget), key);
    // Values are stored plus two: -1 as 1 and 0 as 2, while absent data reads as null. So the
    // first call for a widget always reports a change.
    if (stored && GPOINTER_TO_INT(stored) - 2 == value) return false;
    g_object_set_data(G_OBJECT(widget), key, GINT_TO_POINTER(value + 2));
    return true;
  }

  static void setButtonText(GtkButton* button, const std::string& text) {
    const char* now = gtk_button_get_label(button);
    // A null label is treated as differing, so the text is always set.
    if (!now || text != now) gtk_button_set_label(button, text.c_str());
  }

  static void applyList(GtkTreeView* tree, const Control& control) {
    // A list always has at least one column. Headers are shown only when the view gives titles.
    int columns = std::max<int>(1, static_cast<int>(control.columns.size()));
    // Columns, and with them a new empty store, are rebuilt only when the column count changes.
    if (gtk_tree_view_get_n_columns(tree) != static_cast<unsigned>(columns))
      makeColumns(tree, columns);
    gtk_tree_view_set_headers_visible(tree, !control.columns.empty());
    std::vector<int> given(columns, 0), headers(columns, 0);
    for (int i = 0; i < columns; ++i) {
      GtkTreeViewColumn* column = gtk_tree_view_get_column(tree, i);
      const std::string title = i < static_cast<int>(control.columns.size()) ? control.columns[i] : "";
      gtk_tree_view_column_set_title(column, title.c_str());
      if (i < static_cast<int>(control.columnWidths.size())) given[i] = std::max(0, control.columnWidths[i]);
      headers[i] = headerWidth(column);
    }
    // Room for the columns is the list's pixel width minus the frame allowance.
    const std::vector<int> widths = fitColumns(given, headers, unitsToPixelsX(control.width) - kListFrame);
    for (int i = 0; i < columns; ++i)
      if (widths[i] > 0) gtk_tree_view_column_set_fixed_width(gtk_tree_view_get_column(tree, i), widths[i]);
    GtkListStore* store = GTK_LIST_STORE(gtk_tree_view_get_model(tree));
    // The store is refilled only when its contents differ, so identical views keep the user's
    // scroll position. A refill drops the selection, so the model's selection is applied again
    // even if it is unchanged.
    bool refilled = !storeHolds(store, control.rows, columns);
    if (refilled) fillStore(store, control.rows, columns);
    if (modelChanged(GTK_WIDGET(tree), kAppliedSelection, control.selected) || refilled)
      selectRow(tree, control.selected, static_cast<int>(control.rows.size()));
  }

  // The list's frame and a margin, in pixels, that its columns leave free.
  static constexpr int kListFrame = 4;

  // Column widths for a list that is available pixels wide: every header gets what its
  // title needs in the desktop's font; the template's widths beyond that shrink in proportion
  // so that the last header stays inside the list (only titles wider than the whole list
  // together run past it).
  static std::vector<int> fitColumns(const std::vector<int>& given, const std::vector<int>& headers, int available) {
    // Worked example: headers {40, 30}, given {100, 20}, available 96. needed = 70, extra = 60 and
    // room = 26. Column 0 gets 40 + 60 * 26 / 60 = 66 and column 1 gets 30, for a total of 96.
    std::vector<int> widths(given.size());
    int needed = 0, extra = 0;
    for (size_t i = 0; i < given.size(); ++i) {
      needed += headers[i];
      extra += std::max(0, given[i] - headers[i]);
    }
    const int room = std::max(0, available - needed);
    for (size_t i = 0; i < given.size(); ++i) {
      const int wanted = std::max(0, given[i] - headers[i]);
      // The product is taken in long long, so wanted * room cannot overflow int before the
      // division.
      const int granted = extra <= room ? wanted : static_cast<int>(static_cast<long long>(wanted) * room / extra);
      // A column with neither a given width nor a header width stays 0 and is left unset by
      // applyList.
      widths[i] = given[i] > 0 || headers[i] > 0 ? headers[i] + granted : 0;
    }
    return widths;
  }

  // What the column's header button needs for its title in the desktop's font.
  static int headerWidth(GtkTreeViewColumn* column) {
    GtkWidget* header = gtk_tree_view_column_get_button(column);
    // Without a header button the header contributes 0.
    if (!header) return 0;
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_width(header, &minimum, &natural);
    return natural;
  }

  static void makeColumns(GtkTreeView* tree, int columns) {
    // All existing columns are removed before a new string store replaces the model.
    while (GtkTreeViewColumn* old = gtk_tree_view_get_column(tree, 0))
      gtk_tree_view_remove_column(tree, old);
    std::vector<GType> types(columns, G_TYPE_STRING);
    GOwned<GtkListStore> store(gtk_list_store_newv(columns, types.data()));
    gtk_tree_view_set_model(tree, GTK_TREE_MODEL(store.get()));
    for (int i = 0; i < columns; ++i) {
      GtkCellRenderer* renderer = gtk_cell_renderer_text_new();
      g_object_set(renderer, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
      GtkTreeViewColumn* column =
          gtk_tree_view_column_new_with_attributes("", renderer, "text", i, nullptr);
      // Fixed sizing lets set_fixed_width in applyList take effect; long cells end in an ellipsis.
      gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
      gtk_tree_view_column_set_resizable(column, TRUE);
      gtk_tree_view_append_column(tree, column);
    }
  }

  static std::string cell(const std::vector<std::string>& row, int column) {
    // A cell beyond a short row reads as empty, so rows shorter than the column count compare and
    // display as blanks.
    return column < static_cast<int>(row.size()) ? row[column] : std::string();
  }

  static bool storeHolds(GtkListStore* store, const std::vector<std::vector<std::string>>& rows,
                         int columns) {
    GtkTreeModel* model = GTK_TREE_MODEL(store);
    // A different row count means a refill. Otherwise each cell is compared, with a missing store
    // text counted as empty.
    if (gtk_tree_model_iter_n_children(model, nullptr) != static_cast<int>(rows.size()))
      return false;
    GtkTreeIter iter;
    bool more = gtk_tree_model_get_iter_first(model, &iter);
    for (const auto& row : rows) {
      for (int i = 0; more && i < columns; ++i) {
        gchar* text = nullptr;
        gtk_tree_model_get(model, &iter, i, &text, -1);
        bool same = cell(row, i) == (text ? text : "");
        g_free(text);
        if (!same) return false;
      }
      more = gtk_tree_model_iter_next(model, &iter);
    }
    return true;
  }

  static void fillStore(GtkListStore* store, const std::vector<std::vector<std::string>>& rows,
                        int columns) {
    // Rows are appended in order; cells missing from a row are blank, and cells beyond the column
    // count are dropped.
    gtk_list_store_clear(store);
    for (const auto& row : rows) {
      GtkTreeIter iter;
      gtk_list_store_append(store, &iter);
      for (int i = 0; i < columns; ++i)
        gtk_list_store_set(store, &iter, i, cell(row, i).c_str(), -1);
    }
  }

  static void selectRow(GtkTreeView* tree, int row, int rows) {
    GtkTreeSelection* selection = gtk_tree_view_get_selection(tree);
    // Any row out of range, -1 included, clears the selection. Otherwise the row is selected and
    // the cursor moved onto it, so keyboard navigation starts there.
    if (row < 0 || row >= rows) return gtk_tree_selection_unselect_all(selection);
    GtkTreePath* path = gtk_tree_path_new_from_indices(row, -1);
    gtk_tree_selection_select_path(selection, path);
    gtk_tree_view_set_cursor(tree, path, nullptr, FALSE);
    gtk_tree_path_free(path);
  }

  static void applyTabs(GtkNotebook* notebook, const Control& control) {
    // Tabs are matched by each row's first cell. Pages are rebuilt only when the count or a title
    // differs, and each page is an empty box, so the notebook shows only its tabs.
    int pages = static_cast<int>(control.rows.size());
    bool same = gtk_notebook_get_n_pages(notebook) == pages;
    for (int i = 0; same && i < pages; ++i) {
      const char* label = gtk_notebook_get_tab_label_text(notebook, gtk_notebook_get_nth_page(notebook, i));
      same = label && cell(control.rows[i], 0) == label;
    }
    if (!same) {
      while (gtk_notebook_get_n_pages(notebook) > 0) gtk_notebook_remove_page(notebook, -1);
      for (const auto& row : control.rows) {
        GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_show(page);
        gtk_notebook_append_page(notebook, page, gtk_label_new(cell(row, 0).c_str()));
      }
    }
    // Called before the test so the new selection is always recorded. A rebuild reapplies it,
    // because rebuilding loses the current page.
    bool changed = modelChanged(GTK_WIDGET(notebook), kAppliedSelection, control.selected);
    if ((changed || !same) && control.selected >= 0 && control.selected < pages)
      gtk_notebook_set_current_page(notebook, control.selected);
  }

  void focusControl(int id) {
    auto found = controls_.find(id);
    // Focus goes only to a known and sensitive control; anything else is ignored.
    if (found != controls_.end() && gtk_widget_is_sensitive(found->second))
      gtk_widget_grab_focus(found->second);
  }

  // --- the user's actions ---

  template <class Action>
  void act(Action action) {
    // Actions after end are ignored. depth_ counts model calls in progress, so a signal fired from
    // a nested loop during one of them, such as a nested message box, only calls the model and
    // does not settle mid-call.
    if (ended_) return;
    ++depth_;
    action();
    --depth_;
    settle();
  }

  // After an action (or a cancel): end when the model has a result, else show its new view.
  // Never while a model call is still running below us (a nested message box).
  void settle() {
    if (depth_ > 0 || ended_) return;
    // On cancel the model is closed first, giving it a chance to produce its own result. IDCANCEL
    // is used only if it still has none.
    if (cancelAsked_ && !model_.result()) {
      ++depth_;
      model_.close();
      --depth_;
    }
    if (auto result = model_.result()) return end(*result);
    if (cancelAsked_) return end(IDCANCEL);
    apply(model_.view());
  }

  void end(INT_PTR code) {
    ended_ = true;
    // Handlers are disconnected before the window is destroyed, so destruction cannot call back
    // into the model.
    for (GObject* instance : connected_)
      g_signal_handlers_disconnect_matched(instance, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                           this);
    connected_.clear();
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    // Removed from the desktop's sessions before the waiting call is woken.
    desktop_.forget(this);
    // The model is the caller's again from here on.
    desktop_.finish(*call_, code);
    // Deleted from the loop: a handler of ours may still be on the stack.
    g_idle_add(
        [](gpointer self) -> gboolean {
          delete static_cast<ModelWindow*>(self);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  static void onClicked(GtkButton* button, ModelWindow* self) {
    int id = controlId(button);
    self->act([&] { self->model_.press(id); });
    // After the press, focus moves to the control the new view names, unless the press ended the
    // dialog.
    if (!self->ended_) self->focusControl(self->model_.view().focus);
  }

  static void onEntryChanged(GtkEditable* entry, ModelWindow* self) {
    int id = controlId(entry);
    // A copy is taken before the model call, and zeroed after it.
    std::string text = gtk_entry_get_text(GTK_ENTRY(entry));
    self->act([&] { self->model_.editText(id, text); });
    // It may be a PIN; GTK's own buffer wipes its copies, so does this one.
    OPENSSL_cleanse(text.data(), text.size());
  }

  static void onSelectionChanged(GtkTreeSelection* selection, ModelWindow* self) {
    int id = controlId(selection);
    int row = -1;
    GtkTreeModel* model = nullptr;
    GtkTreeIter iter;
    if (gtk_tree_selection_get_selected(selection, &model, &iter)) {
      GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
      // With single selection there is at most one row, and its first index is the row number. No
      // selection reports -1.
      row = gtk_tree_path_get_indices(path)[0];
      gtk_tree_path_free(path);
    }
    self->act([&] { self->model_.selectRow(id, row); });
  }

  static void onRowActivated(GtkTreeView*, GtkTreePath*, GtkTreeViewColumn*, ModelWindow* self) {
    if (self->window_) gtk_window_activate_default(GTK_WINDOW(self->window_));
  }

  static void onSwitchPage(GtkNotebook* notebook, GtkWidget*, guint page, ModelWindow* self) {
    int id = controlId(notebook);
    // A page switch is reported as a row selection, with the page index as the row.
    self->act([&] { self->model_.selectRow(id, static_cast<int>(page)); });
  }

  static void onToggled(GtkToggleButton* check, ModelWindow* self) {
    int id = controlId(check);
    // A toggle is reported as a row selection of 1 when checked and 0 when unchecked.
    int checked = gtk_toggle_button_get_active(check) ? 1 : 0;
    self->act([&] { self->model_.selectRow(id, checked); });
  }

  static gboolean onDelete(GtkWidget*, GdkEvent*, ModelWindow* self) {
    self->act([&] { self->model_.close(); });
    return TRUE;  // the window goes when the model ends, not before
  }

  static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, ModelWindow* self) {
    // Escape closes like the window's close button; every other key goes on to GTK.
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    self->act([&] { self->model_.close(); });
    return TRUE;
  }

  GtkDesktopState& desktop_;
  DialogModel& model_;
  // Shared with the waiting caller, so the call object stays alive until finish has stored its
  // result.
  std::shared_ptr<DialogCall> call_;
  GtkWidget* window_ = nullptr;
  std::map<int, GtkWidget*> controls_;  // the widget that carries the control's signals
  std::map<int, GtkWidget*> outers_;    // the widget placed in the window (a list's scroller)
  // Instances this window connected handlers to, possibly repeated, walked when blocking,
  // unblocking and disconnecting.
  std::vector<GObject*> connected_;
  int depth_ = 0;  // model calls running below us
  // Set by cancel and acted on in settle once no model call is running.
  bool cancelAsked_ = false;
  bool ended_ = false;
};

}  // namespace

void openModelWindow(GtkDesktopState& desktop, DialogModel& model,
                     const std::shared_ptr<DialogCall>& call) {
  // Allocated here and registered in sessions before open, so cancelSessions can reach it. It is
  // deleted from an idle source after end, including when init already ends it.
  auto* window = new ModelWindow(desktop, model, call);
  desktop.sessions.push_back(window);
  window->open();
}

}  // namespace platform
