#include "simulator/cli/sim_license.h"

#include <string_view>

#include <fmt/format.h>

namespace kelvox::sim {
namespace {

// A raw string literal: line breaks, quotes and indentation reach the user exactly as typed, so
// the wrapping here is the wrapping on screen. A closing parenthesis directly followed by a double
// quote ends the literal, so the wording must not contain that pair unless a delimiter is added at
// both ends. The text starts right after the opening parenthesis and ends without a newline. It
// names the options -db, -lookup and -output and the commands stop and acknowledgements, and its
// sections cite each other by number, so renaming or renumbering any of these means changing the
// wording too.
constexpr std::string_view kText = R"(KELVOX END-USER LICENSE AGREEMENT

Version 1.0

PLEASE READ THIS END-USER LICENSE AGREEMENT ("AGREEMENT") CAREFULLY BEFORE YOU
INSTALL, COPY, RUN OR OTHERWISE USE THE KELVOX SOFTWARE. BY DOING ANY OF THESE
THINGS YOU AGREE TO BE BOUND BY THE TERMS OF THIS AGREEMENT. IF YOU DO NOT
AGREE TO THEM, DO NOT INSTALL, COPY, RUN OR USE THE SOFTWARE, AND DELETE ANY
COPIES YOU HAVE.

If you accept this Agreement on behalf of a company, school, public body or
other organisation, you confirm that you have the authority to bind that
organisation, and "you" then means both you and that organisation.

1. DEFINITIONS

1.1 "Software" means the kelvox program in source or executable form,
including its command-line tools, its embedded document database, its built-in
texts, its scripts, its test programs and benchmarks, any documentation that
accompanies it, and any update or corrected version of any of these that the
Licensor makes available to you under this Agreement.

1.2 "Licensor" means the authors and copyright holders of the Software ("the
kelvox authors"), and "we", "us" and "our" refer to the Licensor.

1.3 "ZOL Service" means the volume-licensing web service whose interface the
Software imitates. The ZOL Service is operated by a third party that is not a
party to this Agreement and has not endorsed the Software.

1.4 "Simulated Data" means every user record, license record, asset record,
service token, error reply, event-log entry and any other value that the
Software creates, stores or returns while it runs.

1.5 "Client Software" means the device-management software, test harness,
script or any other program that you connect to the Software in order to
develop, test, demonstrate or study how it behaves towards the ZOL Service.

1.6 "Third-Party Components" means the software written by others that is
included in or linked into the Software and that is listed in the
acknowledgements text which the Software prints with the command "kelvox
acknowledgements".

2. WHAT THE SOFTWARE IS

2.1 The Software is a development and test tool. It runs on your own computer
and answers requests in the manner of the ZOL Service so that you can try
Client Software without an account with the ZOL Service, without real licenses
and without affecting real users. It can also be told to misbehave on purpose,
for example by returning errors or refusing service for a while, so that you
can see how Client Software copes.

2.2 The Software is not the ZOL Service, is not a replacement for it and is
not connected to it. Nothing the Software does creates, changes, assigns,
revokes or transfers any real license, entitlement, purchase, account or user.
A license shown by the Software is a made-up record that exists only in the
Software's database on your computer.

2.3 The Software is offered free of charge. We do not sell it, we do not
charge a fee for the rights granted in this Agreement and we do not ask you to
register.

3. LICENSE GRANT

3.1 Subject to your compliance with this Agreement, we grant you a worldwide,
non-exclusive, royalty-free, non-transferable license, for as long as this
Agreement remains in force, to:

(a) install and run any number of copies of the Software on computers that you
    own or control;

(b) use the Software to develop, test, debug, demonstrate, teach and study
    Client Software, including in automated test systems and
    continuous-integration services;

(c) make copies of the Software for backup, archiving and internal
    distribution within your organisation; and

(d) read the Software's documentation and print or copy it for the purposes
    above.

3.2 Each copy you make must carry this Agreement and the acknowledgements
text, unaltered.

3.3 If the Software is given to you in source form, you may also modify it and
build modified versions for the purposes in section 3.1, provided that you
keep all copyright notices, this Agreement and the acknowledgements text, and
that you mark modified versions clearly as modified so that nobody mistakes
them for the unmodified Software.

3.4 All rights that this Agreement does not expressly grant are reserved by
us. No right is granted by implication, estoppel or otherwise.

4. RESTRICTIONS

You may not, and you may not allow anyone else to:

(a) present the Software, or any service built with it, as the ZOL Service or
    as operated, endorsed or certified by the operator of the ZOL Service;

(b) use the Software, its Simulated Data or its service tokens to deceive any
    person, for example to persuade a user that a real license has been
    assigned to them, or to obtain any real good, service, license or payment;

(c) offer the Software to the public as a hosted service, or operate it on a
    network where people other than you and your colleagues or students can
    reach it, unless you have taken the measures described in section 6;

(d) use the Software to attack, overload, probe or interfere with the ZOL
    Service, the content-metadata lookup service or any other system that you
    are not authorised to test;

(e) remove, hide or change any copyright notice, licence text or
    acknowledgement in the Software;

(f) sell, rent, lease or sublicense the Software, or charge any fee for a copy
    of it, other than a reasonable fee for the physical medium on which you
    pass it on; or

(g) use the Software in violation of any law or regulation that applies to
    you.

5. SIMULATED DATA AND OUTSIDE SERVICES

5.1 Simulated Data is fictitious. Names, e-mail addresses, identifiers,
invitation codes and organisation names produced by the Software are generated
at random or taken from your configuration. Any resemblance to a real person,
organisation or account is coincidental. You must not treat Simulated Data as
evidence of any real fact.

5.2 The service token that the Software issues and accepts is a test value. It
gives no access to the ZOL Service or to any other system. If you place a real
token of the ZOL Service in a configuration file, you do so at your own risk:
the Software stores it in its database and shows it in its event log without
any protection, and you are responsible for keeping it secret.

5.3 The Software reports addresses of outside services (such as a store page
for user invitations and an account portal) so that Client Software sees a
complete reply. These addresses are placeholders chosen by the Licensor and
may not lead anywhere. The items of the built-in content catalog, their names
and their identifiers are fictitious too.

5.4 To decide what kind of item an adamId names, the Software uses its
built-in content catalog unless you point the -lookup option at a
content-metadata lookup service; only then does it send requests containing
adamIds to that service. Those are the only requests the Software makes on
its own to a system other than the computer it runs on. Such a lookup service
is not ours; its terms are those of whoever runs it, and we are not
responsible for its availability, its answers or its handling of your
requests.

5.5 The Software sends no usage statistics, crash reports or other information
about you or your computer to the Licensor or to anyone else.

6. NETWORK OPERATION AND SECURITY

6.1 When started, the Software listens for HTTP requests on all network
interfaces of your computer at the port you choose. Its administrative routes,
which can stop it, empty its database, replace its configuration and reveal
its service token, accept requests from anyone who can reach that port,
without any password. The Software does not encrypt its traffic.

6.2 You are responsible for running the Software only where that is safe: on a
computer or network that only trusted people can reach, behind a firewall, or
in an isolated test environment. We strongly advise against exposing the
Software to the internet.

6.3 The Software is written with care for a test setting, but it has not been
hardened or audited as a production network service. Do not rely on it to
protect any information.

7. YOUR FILES AND THE DATABASE DIRECTORY

7.1 The Software keeps its database in a directory on your computer (by
default a directory named zol_simulator under the system's temporary
directory, or the directory you name with the -db option). When the Software
is stopped normally, with its stop command or with an interrupt, it deletes
that directory and everything in it.

7.2 Because of section 7.1, you must never name with the -db option a
directory that holds files you wish to keep. The Software does not check
whether the directory holds anything else before it deletes it. We are not
responsible for files lost in this way.

7.3 Event logs, dumps and tokens written to files with the -output option are
created or overwritten at the path you give. You are responsible for choosing
paths that do not overwrite files you need.

7.4 Configuration files, event logs and database files may contain information
you put into them. You are responsible for that information and for any
obligations you have towards the people it concerns.

8. THIRD-PARTY COMPONENTS

8.1 The Software contains or uses Third-Party Components that are licensed to
you by their own authors under their own licence terms, which the
acknowledgements text reproduces. Those terms, and not this Agreement, govern
your use of each Third-Party Component as such. Nothing in this Agreement
restricts any right that those terms give you.

8.2 Where this Agreement and the licence of a Third-Party Component differ on
the use of that component, the licence of the component prevails for that
component.

9. NAMES AND TRADEMARKS

9.1 This Agreement gives you no right to use the names, logos or trademarks of
the Licensor, of the operator of the ZOL Service or of anyone else, except
that you may refer to the Software by its name to describe truthfully what you
use.

9.2 Names of outside services, stores, products and organisations appear in
the Software only to describe the interface it imitates. They remain the
property of their owners, and their use does not imply any affiliation with or
endorsement by those owners.

10. OWNERSHIP

10.1 The Software is licensed, not sold. The Licensor and its contributors
keep all right, title and interest in the Software, including all copyrights
and other intellectual property rights in it, subject only to the rights of
the authors of Third-Party Components and to the rights this Agreement grants
you.

10.2 You own your Client Software, your configuration files and the results of
your tests. We claim no rights in them.

11. FEEDBACK AND CONTRIBUTIONS

11.1 If you send us suggestions, bug reports or other feedback about the
Software, you allow us to use them to improve the Software without any
obligation to you. You are not obliged to send feedback.

11.2 If you offer us changes to the Software for inclusion, you confirm that
you have the right to do so, and you allow us to distribute your changes as
part of the Software under this Agreement.

12. UPDATES AND SUPPORT

12.1 We may, but need not, publish updates of the Software. An update may
change how the Software behaves, including the replies it gives, in order to
follow changes of the ZOL Service or to correct faults. Unless an update comes
with its own terms, this Agreement applies to it.

12.2 We have no obligation to provide support, maintenance, training or any
other service for the Software. Any help we give is given as a courtesy,
without any warranty.

12.3 The Software imitates the ZOL Service as its authors understood it at the
time of writing. The ZOL Service may behave differently or may change at any
time. A test that passes against the Software is no guarantee that Client
Software works with the ZOL Service, and you should test Client Software
against the real service before you rely on it.

13. DISCLAIMER OF WARRANTIES

13.1 THE SOFTWARE IS PROVIDED "AS IS" AND "AS AVAILABLE", WITH ALL FAULTS AND
WITHOUT WARRANTY OF ANY KIND. TO THE FULLEST EXTENT PERMITTED BY APPLICABLE
LAW, THE LICENSOR AND ITS CONTRIBUTORS DISCLAIM ALL WARRANTIES AND CONDITIONS,
WHETHER EXPRESS, IMPLIED OR STATUTORY, INCLUDING ANY IMPLIED WARRANTY OR
CONDITION OF MERCHANTABILITY, SATISFACTORY QUALITY, FITNESS FOR A PARTICULAR
PURPOSE, ACCURACY, QUIET ENJOYMENT, TITLE AND NON-INFRINGEMENT.

13.2 IN PARTICULAR, THE LICENSOR DOES NOT WARRANT THAT THE SOFTWARE WILL MEET
YOUR REQUIREMENTS, THAT IT REPRODUCES THE BEHAVIOUR OF THE ZOL SERVICE
CORRECTLY OR COMPLETELY, THAT IT WILL RUN WITHOUT INTERRUPTION OR ERROR, THAT
IT IS FREE OF SECURITY WEAKNESSES, OR THAT DATA STORED BY IT WILL BE KEPT OR
RECOVERABLE.

13.3 NO ADVICE OR INFORMATION, WHETHER ORAL OR WRITTEN, OBTAINED FROM THE
LICENSOR OR THROUGH THE SOFTWARE CREATES ANY WARRANTY NOT EXPRESSLY STATED IN
THIS AGREEMENT.

13.4 Some jurisdictions do not allow the exclusion of certain implied
warranties. In those jurisdictions the exclusions above apply to the fullest
extent the law allows, and any warranty that cannot be excluded is limited to
the shortest period the law permits.

14. LIMITATION OF LIABILITY

14.1 TO THE FULLEST EXTENT PERMITTED BY APPLICABLE LAW, IN NO EVENT SHALL THE
LICENSOR OR ANY CONTRIBUTOR BE LIABLE FOR ANY INDIRECT, INCIDENTAL, SPECIAL,
EXEMPLARY, PUNITIVE OR CONSEQUENTIAL DAMAGES, OR FOR ANY LOSS OF PROFITS,
REVENUE, BUSINESS, GOODWILL, DATA OR USE, OR FOR THE COST OF SUBSTITUTE GOODS
OR SERVICES, ARISING OUT OF OR IN CONNECTION WITH THIS AGREEMENT OR THE USE OF
OR INABILITY TO USE THE SOFTWARE, HOWEVER CAUSED AND ON ANY THEORY OF
LIABILITY, WHETHER IN CONTRACT, TORT (INCLUDING NEGLIGENCE), STRICT LIABILITY
OR OTHERWISE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGES.

14.2 BECAUSE THE SOFTWARE IS PROVIDED FREE OF CHARGE, THE TOTAL LIABILITY OF
THE LICENSOR AND ALL CONTRIBUTORS TOGETHER FOR ALL CLAIMS ARISING OUT OF OR IN
CONNECTION WITH THIS AGREEMENT OR THE SOFTWARE SHALL NOT EXCEED TEN EUROS (EUR
10) OR THE EQUIVALENT IN YOUR LOCAL CURRENCY.

14.3 Nothing in this Agreement limits or excludes liability for death or
personal injury caused by negligence, for fraud, for wilful misconduct, or for
any other liability that cannot be limited or excluded under the law that
applies. The limitations in this section apply to the fullest extent that law
allows.

14.4 The limitations in sections 13 and 14 are an essential part of this
Agreement. Without them we would not make the Software available free of
charge.

15. YOUR RESPONSIBILITY

You are responsible for how you install, configure and use the Software, for
the Client Software you test with it, for the networks you expose it to and
for the conclusions you draw from your tests. If a third party makes a claim
against the Licensor because you used the Software in breach of this Agreement
or of the law, you agree to compensate the Licensor for the reasonable costs
of that claim, to the extent the law that applies to you allows such an
undertaking.

16. TERM AND TERMINATION

16.1 This Agreement takes effect when you first install, copy, run or use the
Software and remains in force until it ends under this section.

16.2 You may end this Agreement at any time by deleting all copies of the
Software in your possession or control.

16.3 This Agreement, and the rights it grants you, end automatically and
without notice if you fail to comply with any of its terms. If you cure the
failure within thirty days of becoming aware of it, and have not failed to
comply before, your rights are reinstated from the date of the cure.

16.4 When this Agreement ends you must stop using the Software and delete all
copies of it in your possession or control. Sections 5, 7, 10, 13, 14, 15,
16.4 and 17 to 20 survive the end of this Agreement.

17. EXPORT AND SANCTIONS

The Software may be subject to export-control and sanctions laws. You are
responsible for complying with every such law that applies to your use,
copying and distribution of the Software, and you must not use or pass on the
Software in breach of them.

18. PRIVACY

The Software does not collect personal information about you for the Licensor.
Any personal information in configuration files, test data or logs is under
your control alone, and you are responsible for handling it lawfully. Where
your tests use information about real people, we recommend that you replace it
with invented data.

19. GENERAL TERMS

19.1 Entire agreement. This Agreement, together with the licence terms of the
Third-Party Components, is the entire agreement between you and the Licensor
about the Software and replaces any earlier understanding about it.

19.2 Severability. If a court finds any provision of this Agreement invalid or
unenforceable, that provision is to be enforced to the greatest extent
permissible and read so as to come as close as possible to its purpose, and
the other provisions remain in full force.

19.3 No waiver. If we do not enforce a provision of this Agreement at any
time, that does not waive our right to enforce it later.

19.4 Assignment. You may not assign or transfer this Agreement or your rights
under it without our written consent, except that an organisation may transfer
it to a successor that takes over the activity in which the Software is used.
We may assign this Agreement. Anyone who receives a copy of the Software from
you receives their own license directly from us under this Agreement.

19.5 No relationship. Nothing in this Agreement creates a partnership, agency,
employment or joint-venture relationship between you and the Licensor.

19.6 Language. This Agreement is written in English. A translation is provided
for convenience only; where a translation and the English text differ, the
English text prevails.

19.7 Headings. Headings are for convenience only and do not affect the meaning
of this Agreement.

20. GOVERNING LAW AND CONSUMER RIGHTS

20.1 This Agreement is governed by the law of the country in which you
habitually live or, for an organisation, in which it has its principal place
of business, without regard to its rules on conflict of laws. The United
Nations Convention on Contracts for the International Sale of Goods does not
apply.

20.2 If you are a consumer, you keep every right that the mandatory
consumer-protection law of your country gives you and that cannot be waived by
contract. Nothing in this Agreement is meant to limit such rights.

21. QUESTIONS

If you have a question about this Agreement, or wish to ask for permission for
a use that it does not cover, please contact the kelvox authors through the
channel where you obtained the Software.

By installing, copying, running or otherwise using the Software you
acknowledge that you have read this Agreement, understand it and agree to be
bound by its terms.

Copyright (c) 2026 the kelvox authors. All rights reserved, except as granted
above.)";

}  // namespace

std::string LicenseText() {
    return std::string(kText);
}

void OutputLicense() {
    fmt::print("{}\n", kText);
}

}  // namespace kelvox::sim
