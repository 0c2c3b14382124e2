#pragma once
// What screen readers and keyboard users get from the windows: accessible names for the
// controls, the conversation's records as list items, and the chat window's Tab order.

class QWidget;

namespace elmavor::app {

// Makes Qt's accessibility ask for the conversation view's own interface, which exposes each
// record (sender, time, text and delivery note) as one list item. Safe to call often.
void install_conversation_accessibility();

// Gives the entries, lists and choosers inside `page` (found by their object names) the names
// a screen reader announces; buttons and check boxes are named by their texts.
void name_controls(QWidget* page);

// The chat window's Tab order: people search, group filter, people list, conversation,
// composer, then the conversation pane's buttons and the top bar's.
void chain_chat_focus(QWidget* page);

}  // namespace elmavor::app
