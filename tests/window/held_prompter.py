"""A system prompter for gnome-keyring that holds each prompt until told to
let go (SIGUSR1), then cancels it and every prompt after.

Prints its bus name once it listens, and "prompting" as each prompt arrives.
Gcr's mock prompter can't stand in: it takes its answer from its queue the
moment a prompt arrives (with none queued, a critical and a cancel at once)
and gives it after a fixed delay, so a test using it waits on a time.
"""
import signal

import gi

gi.require_version("Gcr", "3")
from gi.repository import Gcr, Gio, GLib, GObject

held = []
released = False


class HeldPrompt(GObject.Object, Gcr.Prompt):
    title = GObject.Property(type=str, default="")
    message = GObject.Property(type=str, default="")
    description = GObject.Property(type=str, default="")
    warning = GObject.Property(type=str, default="")
    choice_label = GObject.Property(type=str, default="")
    caller_window = GObject.Property(type=str, default="")
    continue_label = GObject.Property(type=str, default="")
    cancel_label = GObject.Property(type=str, default="")
    choice_chosen = GObject.Property(type=bool, default=False)
    password_new = GObject.Property(type=bool, default=False)
    password_strength = GObject.Property(type=int, default=0, flags=GObject.ParamFlags.READABLE)

    def hold(self, cancellable, callback):
        # The callback comes bound to its data already.
        task = Gio.Task.new(self, cancellable, callback)
        print("prompting", flush=True)
        if released:
            task.return_boolean(False)
        else:
            held.append(task)

    def do_prompt_password_async(self, cancellable, callback, user_data):
        self.hold(cancellable, callback)

    def do_prompt_password_finish(self, result):
        return None  # cancelled

    def do_prompt_confirm_async(self, cancellable, callback, user_data):
        self.hold(cancellable, callback)

    def do_prompt_confirm_finish(self, result):
        return Gcr.PromptReply.CANCEL

    def do_prompt_close(self):
        pass


def release():
    global released
    released = True
    while held:
        held.pop(0).return_boolean(False)
    return GLib.SOURCE_CONTINUE


connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
prompter = Gcr.SystemPrompter.new(Gcr.SystemPrompterMode.SINGLE, HeldPrompt.__gtype__)
prompter.register(connection)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, release)
print(connection.get_unique_name(), flush=True)
GLib.MainLoop().run()
