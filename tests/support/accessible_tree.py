#!/usr/bin/python3
"""What a screen reader reads of a program, over AT-SPI.

  accessible_tree.py ready            connects to the accessibility bus (starting it), prints "ready"
  accessible_tree.py PID              prints the accessible objects of the program PID, one a line:
                                      depth, role, name (a label's is its text), states
                                      (comma-separated), x,y,width,height on the screen, text,
                                      description; separated by tabs, a line break within one as
                                      "\\n"
  accessible_tree.py PID press NAME   does the first action (press, toggle) of the first object
                                      named NAME, prints "pressed"
  accessible_tree.py PID named NAME   prints, as above, only the objects named NAME (reading the
                                      others' names alone: quicker on a large program)

Exits 1 when the program or the object is not (yet) there.
"""
import sys

import pyatspi


def program(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def walk(node, depth=0):
    yield depth, node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child, depth + 1)


def named(node, name, depth=0):
    """The objects named NAME below NODE: a name is all that is read of the others."""
    if node.name == name:
        yield depth, node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from named(child, name, depth + 1)


def line(depth, node):
    states = ",".join(pyatspi.stateToString(s) for s in node.getState().getStates())
    try:
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        place = f"{box.x},{box.y},{box.width},{box.height}"
    except NotImplementedError:
        place = ""
    try:
        text = node.queryText()
        shown = text.getText(0, text.characterCount)
    except NotImplementedError:
        shown = ""
    return "\t".join([str(depth), node.getRoleName(), escaped(node.name or ""), states, place, escaped(shown),
                      escaped(node.description or "")])


def escaped(text):
    """One line: backslash, line breaks and tabs escaped, a paragraph end as a line break, an
    embedded object's mark left out."""
    text = text.replace("\\", "\\\\").replace("\r\n", "\n").replace("\u2029", "\n").replace("\ufffc", "")
    return text.replace("\n", "\\n").replace("\r", "\\n").replace("\t", "\\t")


def main(args):
    if args[:1] == ["ready"]:
        pyatspi.Registry.getDesktop(0)
        print("ready")
        return 0
    app = program(int(args[0]))
    if app is None:
        return 1
    if len(args) == 3 and args[1] == "named":
        for depth, node in named(app, args[2]):
            print(line(depth, node))
        return 0
    if len(args) == 3 and args[1] == "press":
        for _, node in walk(app):
            if node.name == args[2]:
                node.queryAction().doAction(0)
                print("pressed")
                return 0
        return 1
    for depth, node in walk(app):
        print(line(depth, node))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
