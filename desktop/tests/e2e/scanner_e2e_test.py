"""End-to-end: the page's scanner list in the real window. Only the USB
source is searched ("desktop_only"), so nothing is sent on the network.

Run one case: scanner_e2e_test.py --exe <pellam> <ScannerPageTest.test_name>
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e_test  # noqa: E402
from e2e_test import wait_for  # noqa: E402


class ScannerPageTest(e2e_test.PageTest):
    def test_desktop_search_lists_usb_entries_only(self):
        self.wait_ready()
        self.d.execute_script("document.getElementById('scanner-type').value = 'desktop_only';")
        self.d.find_element("id", "scanner-refresh").click()
        self.assertTrue(wait_for(lambda: self.d.execute_script(
            "return document.getElementById('scanner-status').textContent.endsWith(' found')"), 30))
        text = self.invoke_text("list_scanner", {"scannerType": "desktop_only"})
        entries = json.loads(text)
        self.assertIsInstance(entries, list)
        for e in entries:
            self.assertEqual(list(e.keys()), ["device_id", "product_type", "name", "scanner_type", "connection",
                                              "rssi", "is_default", "is_connected", "address", "os_version"])
            self.assertEqual(e["connection"], "USB")
        shown = self.d.execute_script("return document.getElementById('scanner-list').children.length")
        self.assertEqual(shown, len(entries))

    def test_scanner_type_of_the_wrong_kind_is_an_argument_error(self):
        self.wait_ready()
        reply = self.invoke("list_scanner", {"scannerType": 5})
        self.assertEqual(reply, {"ok": False, "error": "invalid args `scannerType` for command `list_scanner`: "
                                                      "invalid type: integer `5`, expected a string"})


if __name__ == "__main__":
    e2e_test.run_cases(e2e_test.parse_args().cases)
