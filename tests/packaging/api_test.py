"""The OpenAPI description: passes a standard validator (Redocly's, installed
by scripts/setup.sh), is what a running simulator serves at /openapi.json,
covers every route; a real reply of each route, to the route's own example
request, validates against the route's reply schema."""

import copy
import json
import os
import subprocess
import unittest

import jsonschema

from simulator import DOCS_DIR, Simulator, main, run

VALIDATOR = os.environ.get("KELVOX_OPENAPI_VALIDATOR", "")
EXAMPLE_TOKEN = "@TOKEN"


def reply_schema(document, operation):
    """The 200 JSON reply schema of an operation, its references resolved in
    the document."""
    content = operation["responses"]["200"].get("content", {})
    if "application/json" not in content:
        return None
    schema = copy.deepcopy(content["application/json"]["schema"])
    schema["$defs"] = {}
    return {"$schema": "https://json-schema.org/draft/2020-12/schema",
            "allOf": [schema], "components": document["components"]}


class OpenApiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(DOCS_DIR, "openapi.json")) as f:
            cls.text = f.read()
        cls.document = json.loads(cls.text)

    @unittest.skipUnless(VALIDATOR, "the validator is installed by scripts/setup.sh")
    def test_passes_the_validator(self):
        done = subprocess.run([VALIDATOR, "lint", os.path.join(DOCS_DIR, "openapi.json")],
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("valid", done.stdout + done.stderr)

    def test_is_served_and_describes_every_route_with_the_token_and_error_members(self):
        with Simulator(["-debug=false"]) as sim:
            self.assertTrue(sim.ready(), sim.output())
            status, served = sim.request("/openapi.json", method="GET")
        self.assertEqual(status, 200)
        self.assertEqual(served, self.text)
        paths = self.document["paths"]
        self.assertEqual(len(paths), 24)
        self.assertIn("/openapi.json", paths)
        schemas = self.document["components"]["schemas"]
        for name in ("Register_User_Request", "Get_ZOL_Users_Request"):
            self.assertIn("sToken", schemas[name]["properties"])
        for name in ("User_Response", "Get_ZOL_Users_Response", "Manage_Licenses_Response"):
            self.assertEqual(schemas[name]["required"][0], "status")
            self.assertIn("errorNumber", schemas[name]["properties"])
        retired = schemas["Get_ZOL_Users_Request"]["properties"]["includeRetired"]
        self.assertEqual(retired["type"], ["number", "string"])
        self.assertIn("true or false is refused", retired["description"])

    def test_real_replies_of_every_route_fit_their_schemas(self):
        """Each route's example request (retirement last, so that the user it
        retires serves the others first; a license number the example names
        is the one the association gave, licenses being numbered at random)."""
        paths = self.document["paths"]
        order = sorted(paths, key=lambda path: (path in ("/retireZOLUserSrv", "/reset", "/stop"),
                                                path == "/stop"))
        with Simulator(["-debug=false"]) as sim:
            self.assertTrue(sim.ready(), sim.output())
            token = sim.token()
            added = sim.request("/internal/add_licenses", '{"AdamId": 1180462513, "Count": 3}')
            self.assertEqual(added[0], 200, added)
            checked, license_id = 0, None
            for path in order:
                method, operation = next(iter(paths[path].items()))
                body = operation.get("requestBody", {}).get("content", {})
                example = next(iter(body.values()), {}).get("example")
                if isinstance(example, dict) and "licenseId" in example and license_id:
                    example["licenseId"] = license_id
                if isinstance(example, (dict, list)):
                    example = json.dumps(example).replace(EXAMPLE_TOKEN, token)
                query = operation.get("parameters", [])
                target = path + ("?id=1180462513" if query else "")
                status, text = sim.request(target, example, method=method.upper())
                with self.subTest(path=path):
                    self.assertEqual(status, 200, text)
                    schema = reply_schema(self.document, operation)
                    if schema is None:
                        continue
                    reply = json.loads(text)
                    if isinstance(reply, dict) and isinstance(reply.get("license"), dict):
                        license_id = reply["license"]["licenseId"]
                    jsonschema.Draft202012Validator(schema).validate(reply)
                    if isinstance(reply, dict) and "status" in reply:
                        self.assertEqual(reply["status"], 0, f"{path}: {text}")
                    checked += 1
            self.assertGreaterEqual(checked, 17)


if __name__ == "__main__":
    main()
