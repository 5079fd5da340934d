'use strict';
// The resume dialog (195): native code fills the values and the ring; the
// page steps through the records and answers Continue or Defer.
(function () {
  dialogStringTable({
    resume_manager_header: { IDS_TXT_RESUME_MANAGER_HEADER: 3423, default: 'Restore Job: Ready to Resume' },
    resume_svg_data_lbl: { IDS_TXT_RESUME_DONUT_TXT: 3428, default: 'Last Restore Progress' },
    resume_manager_action_confirm: { IDS_TXT_CONTINUE: 3429, default: 'Continue' },
    resume_manager_action_reject: { IDS_TXT_DEFER: 3430, default: 'Defer' },
    started_ts_lbl: { IDS_TXT_STARTED: 3424, default: 'Started:' },
    last_updated_ts_lbl: { IDS_TXT_LAST_UPDATED: 3425, default: 'Last Updated:' },
    resume_count_ts_lbl: { IDS_TXT_RESUME_COUNT: 3426, default: 'Total Times Resumed:' },
    resume_type_ts_lbl: { IDS_TXT_RESUME_TYPE: 3432, default: 'Resume Job Type:' },
    resume_company: { IDS_TXT_COMPANY: 3252, default: 'Company:' },
    resume_org: { IDS_TXT_ORG: 3253, default: 'Organization:' },
    resume_device: { IDS_TXT_DEVICE: 3254, default: 'Device:' },
    resume_plan: { IDS_TXT_PLAN: 3257, default: 'Plan' },
  });

  const circumference = 2 * Math.PI * 50;
  window.showNavbtns = function () {
    document.getElementById('resume_nav').classList.remove('hidden');
    return true;
  };
  // The share of the actions completed, in whole per cent.
  window.setTotalProgress = function (total, completed) {
    const all = Number(total);
    const done = Number(completed);
    const percent = all > 0 ? Math.trunc((done * 100) / all) : 0;
    const ring = document.getElementById('resume_ring_done');
    ring.style.strokeDasharray = (circumference * percent) / 100 + ' ' + circumference;
    document.getElementById('resume_progress_pct').textContent = percent + '%';
    return percent;
  };

  document.getElementById('resume_prev_job').addEventListener('click', () => dialogCall('prevJob'));
  document.getElementById('resume_next_job').addEventListener('click', () => dialogCall('nextJob'));
  document.getElementById('resume_manager_action_confirm').addEventListener('click', () => dialogCall('OnCommit'));
  document.getElementById('resume_manager_action_reject').addEventListener('click', () => dialogCall('OnDecline'));
  setTotalProgress(0, 0);
  dialogCall('initDialog');
})();
