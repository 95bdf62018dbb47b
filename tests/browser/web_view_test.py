"""The web view in headless chromium: the page loads without a console error,
the log follows what clients do, the account tables show what they made, an
open Retry-After window shows, a reset from the page empties the tables once
confirmed, and a hostile clientUserIdStr is shown as text. A screenshot of
each view (wide and narrow) is saved under the build directory."""

import json
import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "packaging"))

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from simulator import Simulator, main  # noqa: E402

HOSTILE = "<img src=x onerror=alert(1)>"
ADAM_ID = 1180462513  # of the built-in catalogue
SHOTS = os.path.join(os.environ.get("KELVOX_BUILD_DIR", "."), "browser-screenshots")
WIDE = (1280, 800)
NARROW = (420, 800)


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 f"--window-size={WIDE[0]},{WIDE[1]}"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(os.environ.get("KELVOX_CHROMEDRIVER", "/usr/bin/chromedriver"))
    return webdriver.Chrome(service=service, options=options)


class WebViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(SHOTS, exist_ok=True)
        cls.profile = tempfile.TemporaryDirectory()
        cls.sim = Simulator(["-debug=false"])
        if not cls.sim.ready():
            raise RuntimeError(cls.sim.output())
        cls.browser = start_browser(cls.profile.name)
        cls.browser.set_window_size(*WIDE)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.sim.close()
        cls.profile.cleanup()

    # ---- helpers ---------------------------------------------------------------

    def api(self, path, body):
        status, text = self.sim.request(path, json.dumps(body))
        self.assertEqual(status, 200, text)
        return json.loads(text) if text else None

    def register(self, client_user_id):
        reply = self.api("/registerZOLUserSrv", {"sToken": self.sim.token(),
                                                 "clientUserIdStr": client_user_id,
                                                 "email": "someone@example.com"})
        self.assertEqual(reply["status"], 0, reply)

    def open_page(self):
        self.browser.get(self.sim.url("/ui"))
        WebDriverWait(self.browser, 30).until(
            lambda b: b.find_element(By.ID, "status").text == "live")

    def show(self, view):
        self.browser.find_element(By.CSS_SELECTOR, f'#tabs button[data-view="{view}"]').click()

    def cells(self, tbody, column):
        """The texts of a column of a table's rows (notices and details left out)."""
        return self.browser.execute_script(
            "return [...document.querySelectorAll(`#${arguments[0]} tr`)]"
            ".filter((r) => !r.classList.contains('notice') && !r.classList.contains('detail'))"
            ".map((r) => r.children[arguments[1]].textContent);", tbody, column)

    def wait_for(self, condition, timeout=30):
        return WebDriverWait(self.browser, timeout, poll_frequency=0.05).until(lambda b: condition())

    def screenshot(self, name):
        for label, size in (("wide", WIDE), ("narrow", NARROW)):
            self.browser.set_window_size(*size)
            self.browser.save_screenshot(os.path.join(SHOTS, f"{name}-{label}.png"))
        self.browser.set_window_size(*WIDE)

    def console_errors(self):
        return [e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]

    # ---- scenarios -------------------------------------------------------------

    def test_1_log_and_account_follow_the_clients(self):
        self.open_page()
        self.register("first-user")
        registered = time.monotonic()
        self.wait_for(lambda: "registerZOLUserSrv" in self.cells("log-rows", 2), timeout=5)
        self.assertLess(time.monotonic() - registered, 1.0)

        self.register(HOSTILE)
        self.api("/internal/add_licenses", {"adamId": ADAM_ID, "count": 3})
        licenses = json.loads(self.sim.request("/internal/dump_licenses")[1])
        self.assertEqual(self.api("/associateZOLLicenseSrv", {
            "sToken": self.sim.token(), "licenseId": licenses[0]["licenseId"],
            "clientUserIdStr": "first-user"})["status"], 0)
        self.wait_for(lambda: "associateZOLLicenseSrv" in self.cells("log-rows", 2))
        self.screenshot("log")

        self.show("users")
        self.wait_for(lambda: sorted(self.cells("users-rows", 1)) == sorted(["first-user", HOSTILE]))
        # The hostile id is text: no element was made from it, no alert.
        self.assertEqual(self.browser.find_elements(By.CSS_SELECTOR, "#users-rows img"), [])
        self.assertFalse(EC.alert_is_present()(self.browser))
        self.screenshot("users")

        self.show("licenses")
        self.wait_for(lambda: len(self.cells("licenses-rows", 0)) == 3)
        self.assertEqual(sorted(self.cells("licenses-rows", 4)), ["", "", "first-user"])
        self.assertEqual(self.cells("licenses-rows", 1), [str(ADAM_ID)] * 3)
        self.screenshot("licenses")

        self.show("assets")
        self.wait_for(lambda: self.cells("assets-rows", 0) == [str(ADAM_ID)])
        self.assertEqual([self.cells("assets-rows", c)[0] for c in (3, 4, 5)], ["1", "2", "3"])
        self.screenshot("assets")

        self.show("schedules")
        self.wait_for(lambda: self.browser.find_element(By.ID, "schedules-rows").text != "")
        self.screenshot("schedules")
        self.assertEqual(self.console_errors(), [])

    def test_2_an_open_retry_after_window_shows(self):
        config = {"getZOLUserSrv_responses": [
            {"response": "service_unavailable", "count": 1, "retry_after": "600"}]}
        status, text = self.sim.request("/configure", json.dumps(config))
        self.assertEqual(status, 200, text)
        status, _ = self.sim.request("/getZOLUserSrv", json.dumps({"sToken": self.sim.token()}))
        self.assertEqual(status, 503)
        self.open_page()
        self.show("config")
        self.wait_for(lambda: self.cells("windows-rows", 0) == ["/getZOLUserSrv"])
        self.assertEqual(self.cells("windows-rows", 1), ["open"])
        self.screenshot("config")
        self.show("log")
        self.wait_for(lambda: "503" in self.cells("log-rows", 4))
        self.assertEqual(self.console_errors(), [])

    def test_3_reset_from_the_page_empties_the_tables_once_confirmed(self):
        self.register("to-be-reset")
        self.open_page()
        self.show("actions")
        self.wait_for(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#act-add-adam option"))
        self.screenshot("actions")
        self.browser.find_element(By.ID, "act-reset").click()
        dialog = self.browser.find_element(By.ID, "confirm")
        self.wait_for(dialog.is_displayed)
        self.browser.find_element(By.ID, "confirm-cancel").click()
        self.show("users")
        self.wait_for(lambda: "to-be-reset" in self.cells("users-rows", 1))

        self.show("actions")
        self.browser.find_element(By.ID, "act-reset").click()
        self.wait_for(dialog.is_displayed)
        self.browser.find_element(By.ID, "confirm-ok").click()
        self.wait_for(lambda: "done" in self.browser.find_element(By.ID, "act-result").text)
        self.show("users")
        self.wait_for(lambda: self.cells("users-rows", 0) == [] and self.cells("retired-rows", 0) == [])
        self.show("licenses")
        self.wait_for(lambda: self.cells("licenses-rows", 0) == [])
        self.show("log")
        self.wait_for(lambda: "Reset Database" in self.cells("log-rows", 2))
        self.assertEqual(self.console_errors(), [])


if __name__ == "__main__":
    main()
