"""The program's desktop entry and polkit action: the menu entry starts the program through
pkexec, and the action lets that very program open its window on the user's display."""

import configparser
import os
import unittest
import xml.etree.ElementTree as ET

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "configtool", "data")
PROGRAM = "@PKGLIBDIR@/Ostrapanel"


def desktop_entry():
    parser = configparser.ConfigParser(interpolation=None)
    parser.optionxform = str  # keys are case-sensitive
    with open(os.path.join(DATA, "ostrapanel.desktop.in"), encoding="utf-8") as f:
        parser.read_file(f)
    return parser["Desktop Entry"]


def policy_action():
    tree = ET.parse(os.path.join(DATA, "org.ostragate.ostrapanel.policy.in"))
    actions = tree.getroot().findall("action")
    assert len(actions) == 1
    return actions[0]


class DesktopEntryTest(unittest.TestCase):
    def test_starts_the_program_through_pkexec(self):
        entry = desktop_entry()
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Exec"].split(), ["pkexec", PROGRAM])
        self.assertEqual(entry["Terminal"], "false")
        self.assertEqual(entry["Name"], "Ostragate for OWA Configuration")
        for key in ("Icon", "Categories", "Comment"):
            self.assertTrue(entry[key], key)
        self.assertTrue(entry["Categories"].endswith(";"))


class PolicyActionTest(unittest.TestCase):
    def test_action_runs_that_program_with_the_display(self):
        action = policy_action()
        annotations = {a.get("key"): a.text for a in action.findall("annotate")}
        self.assertEqual(annotations["org.freedesktop.policykit.exec.path"], PROGRAM)
        self.assertEqual(annotations["org.freedesktop.policykit.exec.allow_gui"], "true")

    def test_only_an_administrator_of_the_active_session(self):
        defaults = policy_action().find("defaults")
        self.assertEqual(defaults.find("allow_any").text, "no")
        self.assertEqual(defaults.find("allow_inactive").text, "no")
        self.assertIn(defaults.find("allow_active").text, ("auth_admin", "auth_admin_keep"))

    def test_the_action_says_what_it_is_for(self):
        action = policy_action()
        self.assertTrue(action.get("id").startswith("org."))
        self.assertTrue(action.find("description").text)
        self.assertTrue(action.find("message").text)


if __name__ == "__main__":
    unittest.main()
